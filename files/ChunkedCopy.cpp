#include "files/ChunkedCopy.h"

namespace quillet {

CopyResult CopyChunks(std::FILE* source, std::FILE* destination, std::int64_t bytes, char* buffer,
                      std::int32_t chunk) {
    const std::int64_t count = bytes / chunk + (bytes % chunk > 0 ? 1 : 0);
    for (std::int64_t k = 1; k <= count; ++k) {
        const std::size_t length =
            (k == count && bytes % chunk > 0) ? static_cast<std::size_t>(bytes % chunk) : static_cast<std::size_t>(chunk);
        if (std::fread(buffer, 1, length, source) != length) return CopyResult::ShortRead;
        if (std::fwrite(buffer, 1, length, destination) != length) return CopyResult::WriteFailed;
    }
    return CopyResult::Done;
}

}  // namespace quillet
