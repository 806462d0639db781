// SPDX-License-Identifier: GPL-3.0-or-later
// The settings of the configuration page, their defaults and the part
// sizes offered in both part-size lists.
#pragma once

#include <string>

namespace quillet {

// Only the leading number of an item counts. After the floppies, today's
// media by size: a CD-R as it is labelled (700 MiB, with room to spare on an
// 80-minute disc), the largest file FAT32 holds, and the discs by their
// sectors of 2048 bytes (the smaller of the -R and +R kinds) less 1 MiB for
// the disc's own file system.
inline constexpr const char* kPartSizePresets[] = {
    "737280 (3. 5 DD)",
    "1447428 (3.5 HD -10 Kb ->oprava ScanDiskem možná )",
    "1457664 (3.5 HD)",
    "734003200 (CD 700 MB)",
    "4294967295 (FAT32 - největší soubor)",
    "4699324416 (DVD 4,7 GB)",
    "8542617600 (DVD DL 8,5 GB)",
    "25024266240 (Blu-ray 25 GB)",
};

struct Settings {
    bool createBat = true;
    bool deleteFiles = false;
    std::string initOpenPath;
    std::string initSavePath;
    std::string bufferSize;  // the field's text
    std::string splitSize;   // the start-up part size, the combo's whole text
    bool createChecksums = true;  // <base>.sha256 beside the parts
    bool createRecovery = false;  // <base>.par2 and its recovery files beside the parts
    int recoveryParts = 1;        // how many lost parts the recovery data rebuilds
};

// The most lost parts the recovery data may be asked to rebuild.
inline constexpr int kMostRecoveryParts = 99;

// What "&Původní" and a first start put into the controls.
inline Settings DefaultSettings() {
    return {true, false, "", "", "102400", "1457664 (3.5 HD)", true, false};
}

}  // namespace quillet
