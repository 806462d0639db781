// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a cleanup when the scope ends, however it ends.
#pragma once

#include <utility>

namespace quillet {

template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F cleanup) : cleanup_(std::move(cleanup)) {}
    ~ScopeExit() { cleanup_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F cleanup_;
};

}  // namespace quillet
