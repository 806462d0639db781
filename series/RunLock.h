// SPDX-License-Identifier: GPL-3.0-or-later
// One run at a time writes a join's target or a split's series, across every
// copy of the program, also one in another network namespace or container
// that sees the same files. A lock is an open file description lock
// (F_OFD_SETLK) that the file system holds: on one byte of the folder, at an
// offset that stands for the name, and on the target file itself. The kernel
// lets it go when the run ends or the process dies (also when killed), and
// nothing is ever written to disk for it.
#pragma once

#include <string>
#include <vector>

#include "files/FileIo.h"

namespace quillet {

class RunLock {
public:
    // The series baseName.001, .002, ... that a split writes. A second lock
    // on the same base name, also through another path to its folder or
    // spelt in another case where names fold, is busy; so is a series whose
    // parts, batch file or lists a join is writing.
    static RunLock ForSeries(const std::string& baseName);
    // The target a join writes: by its name (links followed) and, when it is
    // there, by its identity, so another name or a hard link is busy too. A
    // target named as a series' part or companion (stem.001, stem.bat,
    // stem.sha256, stem.par2) is busy while a split writes that series.
    static RunLock ForTarget(const std::string& target);

    RunLock() = default;
    RunLock(RunLock&& other) noexcept;
    RunLock& operator=(RunLock&& other) noexcept;
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    enum class Run { None, Split, Join };

    // Another run holds it; nothing is held then.
    bool Busy() const { return busy_; }
    // Which kind of run that is: a join may find a split in its way, and
    // a split a join.
    Run BusyWith() const { return busyWith_; }
    // Takes the identity of a file this run created since the lock was taken
    // as well, found by its name.
    void AddFile(const std::string& path);
    // The same for a file this run holds open (fd: any access), from the
    // moment it exists. False when another run holds it: nothing is held
    // then. Only a regular file has an identity to take; anything else is
    // left alone (a pipe is never opened for reading).
    bool AddOpenFile(int fd);

private:
    void TakeName(char kind, const std::string& path);
    void TakeIdentity(int fd);
    void Refused(Run by);
    void Release();

    std::vector<int> held_;  // descriptions, each with its locks
    std::vector<FileIdentity> files_;
    bool busy_ = false;
    Run busyWith_ = Run::None;
};

}  // namespace quillet
