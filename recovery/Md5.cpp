#include "recovery/Md5.h"

#include <openssl/evp.h>

#include <new>

namespace quillet {

struct Md5::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : ctx_(std::make_unique<Context>()) {
    if (!ctx_->ctx || EVP_DigestInit_ex(ctx_->ctx, EVP_md5(), nullptr) != 1) throw std::bad_alloc();
}

Md5::~Md5() = default;

Md5::Md5(const Md5& other) : ctx_(std::make_unique<Context>()) {
    if (!ctx_->ctx || EVP_MD_CTX_copy_ex(ctx_->ctx, other.ctx_->ctx) != 1) throw std::bad_alloc();
}

Md5& Md5::operator=(const Md5& other) {
    if (this != &other && EVP_MD_CTX_copy_ex(ctx_->ctx, other.ctx_->ctx) != 1) throw std::bad_alloc();
    return *this;
}

void Md5::Update(const void* data, std::size_t length) {
    EVP_DigestUpdate(ctx_->ctx, data, length);
}

Md5Digest Md5::Final() {
    Md5Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_->ctx, digest.data(), &length);
    if (EVP_DigestInit_ex(ctx_->ctx, EVP_md5(), nullptr) != 1) throw std::bad_alloc();
    return digest;
}

Md5Digest Md5Of(const void* data, std::size_t length) {
    Md5 md5;
    md5.Update(data, length);
    return md5.Final();
}

}  // namespace quillet
