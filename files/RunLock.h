// SPDX-License-Identifier: GPL-3.0-or-later
// One run at a time writes a join's target or a split's series, across every
// copy of the program. A lock is a name in the kernel's abstract socket
// namespace, made from the identity of the folder or file it guards: the
// kernel lets the name go when the run ends or the process dies (also when
// killed), and nothing is ever left on disk.
#pragma once

#include <string>
#include <vector>

namespace quillet {

class RunLock {
public:
    // The series baseName.001, .002, ... that a split writes. A second lock
    // on the same base name, also through another path to its folder, is busy.
    static RunLock ForSeries(const std::string& baseName);
    // The target a join writes: by its name (links followed) and, when it is
    // there, by its identity, so another name or a hard link is busy too.
    static RunLock ForTarget(const std::string& target);

    RunLock() = default;
    RunLock(RunLock&& other) noexcept;
    RunLock& operator=(RunLock&& other) noexcept;
    ~RunLock();

    // Another run holds it; nothing is held then.
    bool Busy() const { return busy_; }
    // Takes the identity of a file this run created since the lock was taken
    // as well (a file system that ignores case has other names for it).
    void AddFile(const std::string& path);

private:
    void Take(const std::string& key);
    void Release();

    struct Held {
        std::string key;
        int fd;
    };
    std::vector<Held> held_;
    bool busy_ = false;
};

}  // namespace quillet
