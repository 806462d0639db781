// The one copy loop of the split and the join: N bytes in chunks of the
// buffer's size, the last chunk shorter.
#pragma once

#include <cstdint>
#include <cstdio>

namespace quillet {

class ProgressMeter;

// Messages both copies share.
inline constexpr const char* kNoMemoryMessage =
    "Nemohu alokovat pamět -> je nutné zmenšit velikost bufferu v konfiguraci";
inline constexpr const char* kCannotOpenOutputMessage = "Nemohu otevřít výstupní soubor";

enum class CopyResult {
    Done,
    ShortRead,    // the source ended or failed before N bytes
    WriteFailed,  // the destination took fewer bytes than given
    Stopped,      // a stop was requested between two chunks
};

// buffer holds at least chunk bytes; chunk is at least 1. Nothing is ever
// written that was not read. meter, when given, counts every chunk and is
// asked before each whether to stop.
CopyResult CopyChunks(std::FILE* source, std::FILE* destination, std::int64_t bytes, char* buffer,
                      std::int32_t chunk, ProgressMeter* meter = nullptr);

}  // namespace quillet
