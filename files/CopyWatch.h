// SPDX-License-Identifier: GPL-3.0-or-later
// What looks at the bytes of one copy as they go, such as a check of
// their sum: told where the copy reads, each step's bytes on the copy's
// own thread, and asked at the end.
#pragma once

#include <cstdint>

namespace quillet {

class CopyWatch {
public:
    virtual ~CopyWatch() = default;
    // The copy reads from source, from offset start on.
    virtual void Begin(int source, std::int64_t start) = 0;
    // The next bytes of the source were copied.
    virtual void Copied(std::int64_t bytes) = 0;
    // Every byte was copied: the verdict may be worked out while the copy
    // goes on with bytes that come after these.
    virtual void Ended() {}
    // The verdict is in: Passed would not wait for it.
    virtual bool Ready() { return true; }
    // Every byte was copied: whether they pass. Waits for the verdict.
    virtual bool Passed() = 0;
    // The copy stays in the target, or is taken back from it; a Drop also
    // forgets the bytes of any copy that went on after it.
    virtual void Keep() = 0;
    virtual void Drop() = 0;
};

}  // namespace quillet
