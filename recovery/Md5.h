// SPDX-License-Identifier: GPL-3.0-or-later
// MD5 with OpenSSL's libcrypto: the checksum recovery data is built on.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace quillet {

using Md5Digest = std::array<unsigned char, 16>;

class Md5 {
public:
    Md5();
    ~Md5();
    // A copy goes on from the same bytes by itself.
    Md5(const Md5& other);
    Md5& operator=(const Md5& other);

    void Update(const void* data, std::size_t length);
    // The digest of everything given since the start; starts afresh.
    Md5Digest Final();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

Md5Digest Md5Of(const void* data, std::size_t length);

}  // namespace quillet
