#include "app/Terminal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "files/FileIo.h"
#include "files/PathHelpers.h"
#include "files/Progress.h"
#include "files/Sha256.h"
#include "join/ChecksumCheck.h"
#include "join/JoinRun.h"
#include "recovery/RecoverySet.h"
#include "settings/BufferSize.h"
#include "settings/Defaults.h"
#include "split/ChecksumFile.h"
#include "split/SplitPlan.h"
#include "split/SplitRun.h"
#include "split/SplitSettings.h"

namespace quillet {
namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;

// --- stopping ----------------------------------------------------------------

// How long a stopped run may take to end before the program ends without it,
// as the window gives it after a signal.
constexpr unsigned kStopGraceSeconds = 5;

std::atomic<int> stopSignal{0};

extern "C" void OnTerminalStopSignal(int signal) {
    int none = 0;
    if (stopSignal.compare_exchange_strong(none, signal)) ::alarm(kStopGraceSeconds);
}

extern "C" void OnTerminalStopOverdue(int) {
    ::_exit(kFailed);
}

// Caught rather than ignored, as in the window: a write into a pipe whose
// reader quit fails and the run says so.
extern "C" void OnTerminalBrokenPipe(int) {}

void Catch(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

void InstallStopSignals() {
    static_assert(std::atomic<int>::is_always_lock_free);
    Catch(SIGPIPE, OnTerminalBrokenPipe);
    Catch(SIGALRM, OnTerminalStopOverdue);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) Catch(signal, OnTerminalStopSignal);
}

bool StopRequested() {
    return stopSignal != 0;
}

// --- standard error ----------------------------------------------------------

// Messages on standard error, and while a run works, a line of its percent
// and speed there, rewritten in place, when standard error is a terminal.
class Terminal {
public:
    Terminal() : progressShown_(::isatty(STDERR_FILENO) == 1) {}

    void Say(const std::string& message) {
        EndProgress();
        Write("quillet: " + message + "\n");
    }

    // Hooks for a run: its progress on this line, its stop from the signals.
    RunHooks Hooks() {
        RunHooks hooks;
        hooks.stopRequested = [] { return StopRequested(); };
        if (progressShown_) hooks.progress = [this](std::int64_t done, std::int64_t planned) { Progress(done, planned); };
        return hooks;
    }

    // The runs report from the thread that runs them, one at a time.
    void Progress(std::int64_t done, std::int64_t planned) {
        if (!progressShown_) return;
        // A join whose length is unknown counts each part from zero.
        moved_ += done >= last_ ? done - last_ : done;
        last_ = done;
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        std::string line = "\rPracuji... " + std::to_string(planned > 0 ? done * 100 / planned : 0) + " %";
        if (seconds > 0.1) line += ", " + Speed(static_cast<double>(moved_) / seconds);
        Write(line + "\033[K");
        lineShown_ = true;
    }

    void EndProgress() {
        if (!lineShown_) return;
        Write("\r\033[K");
        lineShown_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;

    static std::string Speed(double bytesPerSecond) {
        const double mb = bytesPerSecond / 1e6;
        char text[32];
        std::snprintf(text, sizeof text, mb < 10 ? "%.1f MB/s" : "%.0f MB/s", mb);
        std::string shown = text;
        std::replace(shown.begin(), shown.end(), '.', ',');  // Czech decimals
        return shown;
    }

    static void Write(const std::string& text) {
        std::size_t at = 0;
        while (at < text.size()) {
            const ssize_t n = ::write(STDERR_FILENO, text.data() + at, text.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // nobody to tell
            at += static_cast<std::size_t>(n);
        }
    }

    const bool progressShown_;
    bool lineShown_ = false;
    Clock::time_point start_ = Clock::now();
    std::int64_t moved_ = 0;
    std::int64_t last_ = 0;
};

// --- series ------------------------------------------------------------------

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The number of a part named stem.NNN (as PartSuffix writes it); nothing
// for any other name.
std::optional<std::int64_t> PartNumberOf(const std::string& name, const std::string& stem) {
    if (name.size() <= stem.size() + 1 || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '.')
        return std::nullopt;
    const std::string digits = name.substr(stem.size() + 1);
    if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const std::int64_t n = std::stoll(digits);
    if (n < 1 || PartSuffix(n) != "." + digits) return std::nullopt;
    return n;
}

// The numbers of base's series' parts found in its folder.
std::set<std::int64_t> PartNumbersIn(const std::string& base) {
    const std::string stem = FileNameOf(base);
    std::set<std::int64_t> numbers;
    DIR* entries = ::opendir(FolderOf(base).c_str());
    if (!entries) return numbers;
    while (const dirent* entry = ::readdir(entries)) {
        if (const auto n = PartNumberOf(entry->d_name, stem)) numbers.insert(*n);
    }
    ::closedir(entries);
    return numbers;
}

// The highest of the part numbers; 0 for none.
std::int64_t Highest(const std::set<std::int64_t>& numbers) {
    return numbers.empty() ? 0 : *numbers.rbegin();
}

// The highest part number of base's series found in its folder; 0 for none.
std::int64_t LastPartNumber(const std::string& base) {
    return Highest(PartNumbersIn(base));
}

// The first part of base's series that is not there, of those up to the
// list's last (when it has a list) or up to the last part found: a part
// a careful user would not join without. Nothing when there is no gap.
std::optional<std::string> MissingPart(const std::string& base, std::int64_t listed) {
    // One look at the folder, not one for each part; a name it does not
    // show as it is spelt (where names fold) is looked for by itself.
    const std::set<std::int64_t> found = PartNumbersIn(base);
    const std::int64_t last = listed > 0 ? listed : Highest(found);
    for (std::int64_t n = 1; n <= last; ++n) {
        const std::string part = base + PartSuffix(n);
        if (!found.contains(n) && !Exists(part)) return part;
    }
    return std::nullopt;
}

// The recovery data beside base's series can rebuild part, the others
// being there as it describes them; their bytes are not read.
bool Rebuildable(const RecoverySet& set, const std::string& part) {
    if (set.Status() != RecoveryLoad::Usable) return false;
    const auto index = set.Find(FileNameOf(part));
    return index && set.CanRebuild(*index);
}
bool Rebuildable(const std::string& base, const std::string& part) {
    return Rebuildable(RecoverySet::Load(FolderOf(base), FileNameOf(base)), part);
}

std::string NotFoundMessage(const std::string& part) {
    return "Soubor " + FileNameOf(part) + " nenalezen -> řada není úplná";
}

std::string UnusableSumsMessage(const std::string& listPath) {
    return "Soubor kontrolních součtů " + FileNameOf(listPath) + " nelze přečíst -> soubory nebyly spojeny";
}

// A folder given for the output holds the file under the input's name.
std::string InFolder(const std::string& output, const std::string& name) {
    if (!IsFolder(output)) return output;
    return EndsWith(output, "/") ? output + name : output + "/" + name;
}

// --- split -------------------------------------------------------------------

std::string PlanMessage(const SplitPlan& plan) {
    return "Při této velikosti dílu by vzniklo souborů: " + std::to_string(plan.PartCount) + " (lze " +
           std::to_string(kMinParts) + " až " + std::to_string(kMaxParts) + ") -> zvol jinou velikost";
}

int Split(const CommandLine& line, Terminal& terminal) {
    const TerminalOptions& options = line.options;
    const std::string& input = line.file;
    const std::string baseName = options.output.empty() ? input : InFolder(options.output, FileNameOf(input));
    // Probed and planned as the window does when the input is picked.
    const std::int64_t size = FileSizeOf(input);
    if (size < 0) {
        SplitResult unread;
        unread.status = SplitStatus::InputNotOpen;
        unread.failure = {input, OpenForReading(input) ? 0 : errno};
        terminal.Say(*SplitFailureMessage(unread, Audience::Terminal));
        return kFailed;
    }
    const SplitPlan plan = PlanSplit(size, options.partSize);
    if (!plan.CanSplit) {
        terminal.Say(PlanMessage(plan));
        return kFailed;
    }
    SplitJob job = MakeSplitJob({.input = input,
                                 .baseName = baseName,
                                 .partSize = options.partSize,
                                 .writeBat = options.writeBat,
                                 .writeChecksums = options.writeChecksums,
                                 .writeRecovery = options.writeRecovery,
                                 .bufferSize = DefaultSettings().bufferSize},
                                plan, size);
    job.hooks = terminal.Hooks();
    const SplitResult result = RunSplit(job);
    terminal.EndProgress();
    const std::vector<std::string> messages = SplitEndMessages(result, Audience::Terminal);
    for (const std::string& message : messages) terminal.Say(message);
    // Nothing is deleted without the user's word.
    if (!result.staleFiles.empty()) terminal.Say(StaleFilesNotice(result.staleFiles));
    return messages.empty() ? kDone : kFailed;
}

// --- join --------------------------------------------------------------------

// Where the window would ask, the answer of a careful user: a missing or
// damaged part ends the run, as does a list of sums that cannot be read or
// a target that holds data (unless forced); the end of the series
// finishes it.
class TerminalJoinUi final : public JoinUi {
public:
    TerminalJoinUi(Terminal& terminal, std::string first, std::int64_t listed)
        : terminal_(terminal), first_(std::move(first)), base_(first_.substr(0, first_.size() - PartSuffix(1).size())),
          listed_(listed) {}

    Choice Ask(const std::string&, AskReason reason) override {
        switch (reason) {
            case AskReason::PartMissing:
                if (EndOfSeries()) return Choice::Finish;
                break;
            case AskReason::PartDamaged:  // the run has named it
                break;
            case AskReason::SeriesComplete:
            case AskReason::Unnumbered:  // the first part is numbered: nothing is picked by hand
                return Choice::Finish;
        }
        failed_ = true;
        return Choice::Finish;
    }
    std::string PickPart(PartPick which) override { return which == PartPick::First ? first_ : std::string(); }
    void PartJoined(const JoinCounters& counters) override { joined_ = counters.joined; }
    bool Confirm(const std::string& question) override {
        failed_ = true;
        if (question == kOverwriteQuestion) {
            terminal_.Say("Výsledný soubor už existuje a není prázdný -> nebyl přepsán (přepíše ho volba --force)");
        } else if (question == UnusableSumsQuestion(base_ + kChecksumSuffix)) {
            terminal_.Say(UnusableSumsMessage(base_ + kChecksumSuffix));
        } else {
            terminal_.Say(question + " -> ne");
        }
        return false;
    }
    void Tell(const std::string& message) override { terminal_.Say(message); }

    // A part was missing or damaged, or a question was answered no.
    bool Failed() const { return failed_; }

private:
    // The next number is not there: the series ends there unless the list
    // names more parts or a later part is there. One that is there but did
    // not join is a part missing too.
    bool EndOfSeries() {
        const std::string next = base_ + PartSuffix(joined_ + 1);
        if (Exists(next)) {
            terminal_.Say("Soubor " + FileNameOf(next) + " nelze připojit");
            return false;
        }
        if (joined_ < listed_ || LastPartNumber(base_) > joined_ + 1) {
            terminal_.Say(NotFoundMessage(next));
            return false;
        }
        return true;
    }

    Terminal& terminal_;
    const std::string first_;
    const std::string base_;
    const std::int64_t listed_;  // parts the list of sums names; 0 without a list
    std::int64_t joined_ = 0;
    bool failed_ = false;
};

int Join(const CommandLine& line, Terminal& terminal) {
    const TerminalOptions& options = line.options;
    const std::string& first = line.file;
    const std::string base = first.substr(0, first.size() - PartSuffix(1).size());
    // Before anything is written: the series is whole as far as can be seen.
    SeriesSums sums;
    const SumsFound found = FindSeriesSums(base, sums);
    if (found == SumsFound::Unusable) {
        terminal.Say(UnusableSumsMessage(sums.file));
        return kFailed;
    }
    const std::int64_t listed = found == SumsFound::Usable ? static_cast<std::int64_t>(sums.parts.size()) : 0;
    // A part the recovery data can rebuild is no gap: the run rebuilds it.
    const auto missing = MissingPart(base, listed);
    if (missing && !Rebuildable(base, *missing)) {
        const std::string notFound = "Soubor " + FileNameOf(*missing) + " nenalezen";
        terminal.Say(notFound + (*missing == first ? "" : " -> řada není úplná") + ", nic nebylo spojeno");
        return kFailed;
    }

    JoinJob job;
    // Standard output by the name that leads to it, whatever it is.
    job.target = options.output == "-" ? "/proc/self/fd/1" : InFolder(options.output, FileNameOf(base));
    job.consent.confirmed = options.force;
    job.deleteJoined = options.deleteJoined;
    job.bufferSize = UsableBufferSize(DefaultSettings().bufferSize);
    job.hooks = terminal.Hooks();
    TerminalJoinUi ui(terminal, first, listed);
    const JoinResult result = RunJoin(job, ui);
    terminal.EndProgress();

    std::string joined = " -> spojených souborů: " + std::to_string(result.counters.joined);
    if (result.counters.rebuilt > 0) joined += ", obnovených souborů: " + std::to_string(result.counters.rebuilt);
    // Standard output is no file to name.
    JoinResult told = result;
    if (options.output == "-" && told.cause.file == job.target) told.cause.file.clear();
    const std::optional<std::string> message = JoinEndMessage(told, Audience::Terminal);
    if (message) terminal.Say(*message);
    // The whole did not match its line: said as it was found.
    if (result.status == JoinStatus::WholeMismatch) return kFailed;
    const bool whole = result.status == JoinStatus::Verified || result.status == JoinStatus::Finished;
    if (whole && !ui.Failed()) {
        // Only what was checked is claimed: every part matched its line as
        // it was copied, the whole only against a line of its own.
        if (result.status == JoinStatus::Verified) {
            terminal.Say("Všechny soubory jsou spojeny, kontrolní součty souhlasí" + joined);
        } else if (listed == 0) {
            terminal.Say("Všechny soubory jsou spojeny, bez kontrolních součtů" + joined);
        } else if (result.counters.joined > listed) {
            terminal.Say("Všechny soubory jsou spojeny, kontrolní součty souborů ze seznamu souhlasí" + joined);
        } else {
            terminal.Say("Všechny soubory jsou spojeny, kontrolní součty spojených souborů souhlasí" + joined);
        }
        return kDone;
    }
    if (!message) {
        if (ui.Failed() && result.status == JoinStatus::NothingJoined) return kFailed;  // said why
        if (result.status == JoinStatus::NothingJoined)
            terminal.Say(FailureText("Soubor " + FileNameOf(first) + " nelze připojit", {{}, result.cause.error}, nullptr,
                                     "", Audience::Terminal));
        terminal.Say("Spojení nebylo dokončeno" + joined);
    }
    return kFailed;
}

// --- check -------------------------------------------------------------------

enum class Verdict { Ok, Failed, Unreadable, Missing, Stopped };

// A part of the series with what it should be: by its line in the list of
// sums, or by its description in the recovery set.
struct Listed {
    std::string name;  // as the list gives it, beside the first part
    Sha256Digest digest{};
    std::optional<std::size_t> inSet;  // its index in the recovery set
};

// The part's bytes against its line in the list of sums.
Verdict CheckBySum(const std::string& path, const Sha256Digest& expected, ProgressMeter& meter) {
    FileFacts facts;
    const FilePtr file = OpenForReading(path, &facts);
    if (!file) return Exists(path) ? Verdict::Unreadable : Verdict::Missing;
    const int fd = ::fileno(file.get());
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr std::size_t kChunk = 1 << 20;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
    Sha256 sum;
    for (;;) {
        if (meter.StopRequested()) return Verdict::Stopped;
        const ssize_t n = ::read(fd, buffer.get(), kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Verdict::Unreadable;
        if (n == 0) break;
        sum.Update(buffer.get(), static_cast<std::size_t>(n));
        meter.Advance(n);
    }
    return sum.Final() == expected ? Verdict::Ok : Verdict::Failed;
}

Verdict CheckInSet(const RecoverySet& set, std::size_t index) {
    switch (set.Check(index)) {
        case FileState::Intact: return Verdict::Ok;
        case FileState::Missing: return Verdict::Missing;
        case FileState::Damaged: return Verdict::Failed;
        case FileState::Unreadable:
        case FileState::BadName: return Verdict::Unreadable;
    }
    return Verdict::Unreadable;
}

// The line sha256sum -c prints for a name: one that holds a line feed is
// escaped (backslashes and line ends too), the line led by a backslash.
std::string CheckLine(const std::string& name, Verdict verdict) {
    const bool escaped = name.find('\n') != std::string::npos;
    std::string shown = escaped ? "\\" : "";
    for (const char c : name) {
        switch (escaped ? c : '\0') {
            case '\\': shown += "\\\\"; break;
            case '\n': shown += "\\n"; break;
            case '\r': shown += "\\r"; break;
            default: shown += c;
        }
    }
    const char* said = verdict == Verdict::Ok ? "OK"
                       : verdict == Verdict::Failed ? "FAILED"
                       : verdict == Verdict::Missing ? "MISSING"
                                                     : "FAILED open or read";
    return shown + ": " + said + "\n";
}

int Check(const CommandLine& line, Terminal& terminal) {
    const std::string& first = line.file;
    const std::string base = first.substr(0, first.size() - PartSuffix(1).size());
    const std::string folder = FilePathOf(base);
    const std::string stem = FileNameOf(base);
    std::vector<Listed> parts;
    std::optional<RecoverySet> set;
    SeriesSums sums;
    switch (FindSeriesSums(base, sums)) {
        case SumsFound::Unusable:
            terminal.Say("Soubor kontrolních součtů " + FileNameOf(sums.file) + " nelze přečíst -> díly nelze zkontrolovat");
            return kFailed;
        case SumsFound::Usable:
            for (std::size_t i = 0; i < sums.parts.size(); ++i)
                parts.push_back({stem + PartSuffix(static_cast<std::int64_t>(i) + 1), sums.parts[i], std::nullopt});
            break;
        case SumsFound::None: {
            // Without a list, the recovery data's own sums of the parts.
            set = RecoverySet::Load(FolderOf(base), stem);
            std::vector<std::pair<std::int64_t, std::size_t>> numbered;
            if (set->Status() == RecoveryLoad::Usable) {
                for (std::size_t i = 0; i < set->Files().size(); ++i)
                    if (const auto n = PartNumberOf(set->Files()[i].name, stem)) numbered.emplace_back(*n, i);
            }
            if (numbered.empty()) {
                terminal.Say("Vedle řady není soubor kontrolních součtů " + stem + kChecksumSuffix +
                             " -> díly nelze zkontrolovat");
                return kFailed;
            }
            std::sort(numbered.begin(), numbered.end());
            for (const auto& [n, i] : numbered) parts.push_back({set->Files()[i].name, {}, i});
            break;
        }
    }

    std::int64_t planned = 0;
    for (const Listed& part : parts) planned += std::max<std::int64_t>(FileSizeOf(folder + part.name), 0);
    const RunHooks hooks = terminal.Hooks();
    ProgressMeter meter(hooks, planned);
    std::int64_t ok = 0, failed = 0, unreadable = 0, missing = 0;
    std::vector<std::string> bad;  // failed or missing, as a rebuild could bring them back
    for (const Listed& part : parts) {
        const std::string path = folder + part.name;
        Verdict verdict;
        if (part.inSet) {
            verdict = meter.StopRequested() ? Verdict::Stopped : CheckInSet(*set, *part.inSet);
            meter.Advance(std::max<std::int64_t>(FileSizeOf(path), 0));
        } else {
            verdict = CheckBySum(path, part.digest, meter);
        }
        if (verdict == Verdict::Stopped) {
            terminal.Say("Kontrola byla přerušena");
            return kFailed;
        }
        switch (verdict) {
            case Verdict::Ok: ++ok; break;
            case Verdict::Failed: ++failed; bad.push_back(part.name); break;
            case Verdict::Missing: ++missing; bad.push_back(part.name); break;
            default: ++unreadable;
        }
        terminal.EndProgress();
        const std::string said = CheckLine(part.name, verdict);
        if (std::fputs(said.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
            terminal.Say("Nemohu zapsat na standardní výstup -> kontrola nebyla dokončena");
            return kFailed;
        }
    }
    std::string count = "Zkontrolováno souborů: " + std::to_string(parts.size()) + " -> v pořádku: " + std::to_string(ok) +
                        ", poškozených: " + std::to_string(failed) + ", nenalezených: " + std::to_string(missing);
    if (unreadable > 0) count += ", nečitelných: " + std::to_string(unreadable);
    terminal.Say(count);
    // One part lost: the recovery data may bring it back (the only one it can).
    if (bad.size() == 1 && unreadable == 0) {
        if (!set) set = RecoverySet::Load(FolderOf(base), stem);
        if (Rebuildable(*set, folder + bad.front()))
            terminal.Say("Soubor " + bad.front() + " lze obnovit z obnovovacích dat");
    }
    return ok == static_cast<std::int64_t>(parts.size()) ? kDone : kFailed;
}

}  // namespace

int RunWithoutWindow(const CommandLine& line) {
    InstallStopSignals();
    Terminal terminal;
    switch (line.action) {
        case CommandLine::Action::Split:
            return Split(line, terminal);
        case CommandLine::Action::Join:
            return Join(line, terminal);
        case CommandLine::Action::Check:
            return Check(line, terminal);
        default:
            return kUsageExitStatus;
    }
}

}  // namespace quillet
