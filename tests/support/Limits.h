// SPDX-License-Identifier: GPL-3.0-or-later
// Full disks for tests that need no mount, and pipes whose reader has gone.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace quillet::test {

// A file size limit for one scope: writes past it fail (EFBIG) instead of
// killing the process, as on a file system that holds no larger file (vfat
// past 4 GiB); the runs tell it apart from a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &oldAction_);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit small = old_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::sigaction(SIGXFSZ, &oldAction_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    struct sigaction oldAction_ {};
};

// For one scope, a write into a pipe whose reader has gone fails (EPIPE)
// instead of killing the process, as in the program, which catches SIGPIPE.
class BrokenPipesFail {
public:
    BrokenPipesFail() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &oldAction_);
    }
    ~BrokenPipesFail() { ::sigaction(SIGPIPE, &oldAction_, nullptr); }
    BrokenPipesFail(const BrokenPipesFail&) = delete;
    BrokenPipesFail& operator=(const BrokenPipesFail&) = delete;

private:
    struct sigaction oldAction_ {};
};

}  // namespace quillet::test
