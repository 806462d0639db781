// Cutting the input into its parts, and the batch file beside them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "files/ChunkedCopy.h"

namespace quillet {

inline constexpr const char* kCannotOpenInputMessage = "Nemohu otevřít vstupní soubor";
inline constexpr const char* kCannotCreateBatMessage = "Nemohu založit BAT soubor - čti informace";
inline constexpr const char* kInputChangedMessage = "Vstupní soubor se od výběru změnil -> vyber ho prosím znovu";
inline constexpr const char* kOverInputMessage = "Rozdělený soubor by přepsal vstupní soubor -> zvol jiné jméno";
inline constexpr const char* kInputShrankMessage =
    "Vstupní soubor se během čtení zkrátil -> rozdělení nebylo dokončeno";
inline constexpr const char* kCannotWritePartMessage =
    "Nemohu zapsat výstupní soubor (plný disk?) -> rozdělení nebylo dokončeno";
inline constexpr const char* kBatNameMessage = "Jména souborů nelze zapsat do BAT souboru -> BAT soubor nebyl vytvořen";
inline constexpr const char* kCannotWriteBatMessage = "Nemohu zapsat BAT soubor -> BAT soubor nebyl vytvořen";

struct SplitJob {
    std::string input;      // the file to split
    std::string baseName;   // parts are baseName.001, .002, ...
    std::int64_t plannedSize = 0;  // the input's size when the plan was made
    std::int32_t partSize = 0;
    std::int64_t partCount = 0;
    std::int64_t lastPartSize = 0;
    bool writeBat = false;
    // The buffer size, read afresh for each part; nothing when unusable.
    std::function<std::optional<std::int32_t>()> bufferSize;
    // Shows a failure message and waits for it to be read.
    std::function<void(const std::string&)> fail;
};

// The part name: the base name and the part number suffix.
std::string PartName(const std::string& baseName, std::int64_t number);

// Writes the parts and, when asked, the batch file. Every failure is shown
// through job.fail; a part that could not be written whole is removed.
void RunSplit(const SplitJob& job);

// Writes baseName.bat for partCount parts joined into the input's name.
void WriteBatFile(const std::string& baseName, const std::string& input, std::int64_t partCount,
                  const std::function<void(const std::string&)>& fail);

}  // namespace quillet
