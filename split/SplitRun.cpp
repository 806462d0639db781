#include "split/SplitRun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <new>

#include "files/ChunkedCopy.h"
#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "settings/BufferSize.h"
#include "split/BatFile.h"
#include "split/SplitPlan.h"

namespace quillet {

std::optional<std::string> SplitFailureMessage(const SplitResult& result) {
    switch (result.status) {
        case SplitStatus::Done:
            return std::nullopt;
        case SplitStatus::BadBuffer:
            return kBadBufferSizeMessage;
        case SplitStatus::NoMemory:
            return kNoMemoryMessage;
        case SplitStatus::InputNotOpen:
            return "Nemohu otevřít vstupní soubor";
        case SplitStatus::InputChanged:
            return "Vstupní soubor se od výběru změnil -> vyber ho prosím znovu";
        case SplitStatus::OverInput:
            return "Rozdělený soubor by přepsal vstupní soubor -> zvol jiné jméno";
        case SplitStatus::Busy:
            return "Rozdělený soubor tohoto jména právě vytváří jiné rozdělení -> zvol jiné jméno";
        case SplitStatus::PartNotCreated:
            return kCannotOpenOutputMessage;
        case SplitStatus::InputShrank:
            return "Vstupní soubor se během čtení zkrátil -> rozdělení nebylo dokončeno";
        case SplitStatus::WriteFailed:
            return "Nemohu zapsat výstupní soubor (plný disk?) -> rozdělení nebylo dokončeno";
        case SplitStatus::Stopped:
            return "Rozdělení bylo přerušeno -> hotových souborů: " + std::to_string(result.partsWritten);
    }
    return std::nullopt;
}

const char* BatFailureMessage(BatStatus status) {
    switch (status) {
        case BatStatus::NotWritten:
        case BatStatus::Written:
            return nullptr;
        case BatStatus::BadNames:
            return "Jména souborů nelze zapsat do BAT souboru -> BAT soubor nebyl vytvořen";
        case BatStatus::NotCreated:
            return "Nemohu založit BAT soubor - čti informace";
        case BatStatus::WriteFailed:
            return "Nemohu zapsat BAT soubor -> BAT soubor nebyl vytvořen";
    }
    return nullptr;
}

BatStatus WriteBatFile(const std::string& baseName, const std::string& input, std::int64_t partCount) {
    const std::string name = baseName + ".bat";
    const auto text = BatFileText(baseName, input, partCount);
    if (!text) return BatStatus::BadNames;
    FilePtr bat = OpenForWriting(name, false);
    if (!bat) return BatStatus::NotCreated;
    const bool written = std::fwrite(text->data(), 1, text->size(), bat.get()) == text->size();
    if (!CloseChecked(std::move(bat)) || !written) {
        ::unlink(name.c_str());
        return BatStatus::WriteFailed;
    }
    return BatStatus::Written;
}

SplitResult RunSplit(const SplitJob& job) {
    SplitResult result;
    auto fail = [&result](SplitStatus status) {
        result.status = status;
        return result;
    };
    if (!job.bufferSize) return fail(SplitStatus::BadBuffer);
    const std::int32_t chunk = *job.bufferSize;
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<std::size_t>(chunk)]);
    if (!buffer) return fail(SplitStatus::NoMemory);
    FileFacts facts;
    FilePtr input = OpenForReading(job.input, &facts);
    if (!input) return fail(SplitStatus::InputNotOpen);
    // The plan is only good for the file it was made for.
    if (facts.size != job.plannedSize) return fail(SplitStatus::InputChanged);
    // No part and no batch file may ever be created over the input.
    const FileIdentity& inputId = facts.identity;
    for (std::int64_t i = 1; i <= job.partCount; ++i) {
        if (SameFile(IdentityOf(PartName(job.baseName, i)), inputId)) return fail(SplitStatus::OverInput);
    }
    if (job.writeBat && SameFile(IdentityOf(job.baseName + ".bat"), inputId)) return fail(SplitStatus::OverInput);
    // [checksums] nor the list of sums
    if (job.writeChecksums && SameFile(IdentityOf(ChecksumFileName(job.baseName)), inputId))
        return fail(SplitStatus::OverInput);
    // Two runs into one series would mix their parts.
    auto lock = std::make_shared<RunLock>(RunLock::ForSeries(job.baseName));
    if (lock->Busy()) return fail(SplitStatus::Busy);
    result.lock = lock;

    ProgressMeter meter(job.hooks, facts.size);
    // [checksums] hashed from the input on threads of their own as the copy moves it
    std::optional<SplitChecksums> sums;
    if (job.writeChecksums && !sums.emplace().Follow(meter, ::fileno(input.get()))) sums.reset();
    StepSize steps;
    for (std::int64_t i = 1; i <= job.partCount; ++i) {
        const std::int64_t length = (job.lastPartSize > 0 && i == job.partCount) ? job.lastPartSize : job.partSize;
        const std::string name = PartName(job.baseName, i);
        // Written under a name of its own and renamed only when whole: a run
        // that is killed never leaves a torn part under a part's name.
        std::string temp;
        FilePtr part = IsFolder(name) ? nullptr : CreateTemporaryBeside(name, temp);
        if (!part) {
            // The parts before it stay, and so does the batch file for them all.
            result.status = SplitStatus::PartNotCreated;
            break;
        }
        CopyResult copied =
            CopyChunks(::fileno(input.get()), ::fileno(part.get()), length, buffer.get(), chunk, &meter, &steps);
        if (!CloseChecked(std::move(part)) && copied == CopyResult::Done) copied = CopyResult::WriteFailed;
        if (copied != CopyResult::Done) {
            ::unlink(temp.c_str());
            switch (copied) {
                case CopyResult::ShortRead:
                    return fail(SplitStatus::InputShrank);
                case CopyResult::Stopped:
                    return fail(SplitStatus::Stopped);
                default:
                    return fail(SplitStatus::WriteFailed);
            }
        }
        if (::rename(temp.c_str(), name.c_str()) != 0) {
            ::unlink(temp.c_str());
            result.status = SplitStatus::PartNotCreated;
            break;
        }
        ++result.partsWritten;
        if (sums) sums->PartDone();  // [checksums]
    }
    input.reset();
    if (job.writeBat) result.bat = WriteBatFile(job.baseName, job.input, job.partCount);
    // [checksums] only for a series written whole
    if (job.writeChecksums && result.status == SplitStatus::Done) {
        result.checksums = sums ? sums->Write(job.baseName, job.input) : ChecksumStatus::ReadFailed;
    }
    if (result.status == SplitStatus::Done) result.staleParts = FindStaleParts(job.baseName, job.partCount, inputId);
    return result;
}

std::vector<std::string> FindStaleParts(const std::string& baseName, std::int64_t partCount,
                                        const FileIdentity& input) {
    std::vector<std::string> stale;
    for (std::int64_t n = partCount + 1;; ++n) {
        const std::string name = PartName(baseName, n);
        struct stat st {};
        // Not the link itself: what it leads to is no earlier part of this folder.
        if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
        if (SameFile(IdentityOf(name), input)) break;
        stale.push_back(name);
    }
    return stale;
}

std::string StalePartsQuestion(const std::vector<std::string>& staleParts) {
    const std::string first = FileNameOf(staleParts.front());
    if (staleParts.size() == 1)
        return "Ve složce zůstal starší soubor " + first + " z dřívějšího rozdělení -> smazat ho?";
    return "Ve složce zůstaly starší soubory " + first + " až " + FileNameOf(staleParts.back()) +
           " z dřívějšího rozdělení -> smazat je?";
}

std::size_t DeleteStaleParts(const std::vector<std::string>& staleParts) {
    std::size_t kept = 0;
    for (const auto& name : staleParts) {
        if (::unlink(name.c_str()) != 0 && errno != ENOENT) ++kept;
    }
    return kept;
}

std::string StalePartsKeptMessage(std::size_t kept) {
    if (kept == 1) return "Starší soubor nelze smazat -> smaž ho prosím sám";
    return "Starší soubory nelze smazat -> smaž je prosím sám";
}

}  // namespace quillet
