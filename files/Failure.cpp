#include "files/Failure.h"

#include <cerrno>
#include <cstring>

namespace quillet {

std::string CauseOf(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            return "plný disk?";
        case EROFS:
            return "disk je jen pro čtení";
        case EIO:
            return "chyba čtení/zápisu zařízení";
        case EFBIG:
            return "disk neumí tak velký soubor";
        case EACCES:
        case EPERM:
            return "přístup odepřen";
        case ENOENT:
            return "soubor nebo složka neexistuje";
        case ENOTDIR:
            return "v cestě je soubor místo složky";
        case EISDIR:
            return "je to složka";
        case EINVAL:  // as the program's own reads and writes give it
            return "není to obyčejný soubor";
        case EPIPE:
            return "čtoucí program skončil";
        case ENXIO:
        case ENODEV:
            return "zařízení není připojeno";
        default:
            return std::strerror(error);
    }
}

std::string FailureText(const std::string& what, const FileFailure& failure, const char* guess,
                        const std::string& outcome, Audience audience) {
    std::string text = what;
    const bool terminal = audience == Audience::Terminal;
    if (terminal && !failure.file.empty()) text += " " + failure.file;
    std::string cause;
    if (failure.error != 0 && (terminal || guess)) {
        cause = CauseOf(failure.error);
    } else if (guess) {
        cause = guess;
    }
    if (!cause.empty()) text += " (" + cause + ")";
    if (!outcome.empty()) text += " -> " + outcome;
    return text;
}

std::string Naming(const std::string& text, const std::string& subject, const std::string& file,
                   Audience audience) {
    if (audience != Audience::Terminal || file.empty()) return text;
    if (text.compare(0, subject.size(), subject) != 0) return text + " " + file;
    return subject + " " + file + text.substr(subject.size());
}

}  // namespace quillet
