#include "files/ChunkedCopy.h"

#include "files/Progress.h"

namespace quillet {

CopyResult CopyChunks(std::FILE* source, std::FILE* destination, std::int64_t bytes, char* buffer,
                      std::int32_t chunk, ProgressMeter* meter) {
    const std::int64_t count = bytes / chunk + (bytes % chunk > 0 ? 1 : 0);
    for (std::int64_t k = 1; k <= count; ++k) {
        if (meter && meter->StopRequested()) return CopyResult::Stopped;
        const std::size_t length =
            (k == count && bytes % chunk > 0) ? static_cast<std::size_t>(bytes % chunk) : static_cast<std::size_t>(chunk);
        if (std::fread(buffer, 1, length, source) != length) return CopyResult::ShortRead;
        if (std::fwrite(buffer, 1, length, destination) != length) return CopyResult::WriteFailed;
        if (meter) meter->Advance(static_cast<std::int64_t>(length));
    }
    return CopyResult::Done;
}

}  // namespace quillet
