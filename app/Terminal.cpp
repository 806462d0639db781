#include "app/Terminal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "join/SeriesVerify.h"
#include "platform/Signals.h"
#include "series/ChecksumList.h"
#include "settings/BufferSize.h"
#include "settings/Defaults.h"
#include "split/ChecksumFile.h"
#include "split/SplitPlan.h"
#include "split/SplitRun.h"
#include "split/SplitSettings.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;

// --- standard error ----------------------------------------------------------

// Messages on standard error, and while a run works, a line of its percent
// and speed there, rewritten in place, when standard error is a terminal.
class Terminal {
public:
    using Said = TerminalOptions::Said;

    explicit Terminal(Said said) : said_(said), progressShown_(said == Said::Everything && ::isatty(STDERR_FILENO) == 1) {}

    // What failed, or what the user has to see to: said unless --status.
    void Say(const std::string& message) {
        if (said_ == Said::Nothing) return;
        EndProgress();
        Write("quillet: " + message + "\n");
    }
    // What went well: not said with --quiet either.
    void Tell(const std::string& message) {
        if (said_ == Said::Everything) Say(message);
    }
    Said Saying() const { return said_; }

    // Hooks for a run: its progress on this line, its stop from the signals.
    RunHooks Hooks() {
        RunHooks hooks;
        hooks.stopRequested = [] { return TerminationRequested(); };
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
        // Of an input whose length is unknown (standard input), the bytes done.
        std::string line = "\rPracuji... " + (planned > 0 ? std::to_string(done * 100 / planned) + " %"
                                                           : Megabytes(static_cast<double>(done), "MB"));
        if (seconds > 0.1) line += ", " + Megabytes(static_cast<double>(moved_) / seconds, "MB/s");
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

    static std::string Megabytes(double bytes, const char* unit) {
        const double mb = bytes / 1e6;
        char text[32];
        std::snprintf(text, sizeof text, mb < 10 ? "%.1f %s" : "%.0f %s", mb, unit);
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

    const Said said_;
    const bool progressShown_;
    bool lineShown_ = false;
    Clock::time_point start_ = Clock::now();
    std::int64_t moved_ = 0;
    std::int64_t last_ = 0;
};

// --- series ------------------------------------------------------------------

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
    const bool standardInput = input == kStandardInput;
    // Standard input gives no name for a folder to hold the parts under:
    // wrong use, told as the command line's other mistakes are.
    if (standardInput && IsFolder(options.output)) {
        std::fputs(("quillet: volba „--output“ u --split - potřebuje jméno dílů, ne složku „" + options.output +
                    "“\nVíce informací: quillet --help\n")
                       .c_str(),
                   stderr);
        return kUsageExitStatus;
    }
    const std::string baseName = options.output.empty() ? input : InFolder(options.output, FileNameOf(input));
    // Probed and planned as the window does when the input is picked.
    const std::int64_t size = standardInput ? 0 : FileSizeOf(input);
    if (size < 0) {
        SplitResult unread;
        unread.status = SplitStatus::InputNotOpen;
        unread.failure = {input, OpenForReading(input) ? 0 : errno};
        terminal.Say(*SplitFailureMessage(unread, Audience::Terminal));
        return kFailed;
    }
    const SplitPlan plan = standardInput ? SplitPlan{} : PlanSplit(size, options.partSize);
    if (!standardInput && !plan.CanSplit) {
        terminal.Say(PlanMessage(plan));
        return kFailed;
    }
    // Standard input is read to its end, its parts counted as they come;
    // the whole goes by the parts' name.
    SplitJob job = MakeSplitJob({.input = standardInput ? baseName : input,
                                 .baseName = baseName,
                                 .partSize = options.partSize,
                                 .writeBat = options.writeBat,
                                 .writeChecksums = options.writeChecksums,
                                 .writeRecovery = options.writeRecovery,
                                 .recoveryParts = options.recoveryParts,
                                 .bufferSize = DefaultSettings().bufferSize},
                                plan, size);
    job.standardInput = standardInput;
    job.hooks = terminal.Hooks();
    const SplitResult result = RunSplit(job);
    terminal.EndProgress();
    const std::vector<std::string> messages = SplitEndMessages(result, Audience::Terminal);
    for (const std::string& message : messages) terminal.Say(message);
    // An older split's batch file, list or recovery data describes parts
    // this split replaced: left there, they would rebuild, vouch for or
    // "repair" the wrong bytes. They go; its parts past the new ones are
    // only told of, as nobody is asked here.
    const std::vector<StaleFile> companions = StaleCompanions(result.staleFiles);
    bool kept = false;
    if (!companions.empty()) {
        const std::vector<std::string> left = StaleDeletionMessages(DeleteStaleFiles(companions));
        if (left.empty()) terminal.Say(StaleFilesRemovedNotice(companions));
        for (const std::string& message : left) terminal.Say(message);
        kept = !left.empty();
    }
    std::vector<StaleFile> parts;
    for (const StaleFile& file : result.staleFiles)
        if (file.kind == StaleFile::Kind::Part) parts.push_back(file);
    if (!parts.empty()) terminal.Say(StaleFilesNotice(parts));
    return messages.empty() && !kept ? kDone : kFailed;
}

// --- join --------------------------------------------------------------------

// Where the window would ask, the answer of a careful user: a missing or
// damaged part ends the run, as does a list of sums that cannot be read or
// a target that holds data (unless forced); the end of the series
// finishes it.
class TerminalJoinUi final : public JoinUi {
public:
    TerminalJoinUi(Terminal& terminal, std::string first) : terminal_(terminal), first_(std::move(first)) {}

    Choice Ask(const JoinQuestion& question) override {
        switch (question.reason) {
            case AskReason::SeriesEnd:
            case AskReason::SeriesComplete:
            case AskReason::Unnumbered:  // the first part is numbered: nothing is picked by hand
                return Choice::Finish;
            case AskReason::PartMissing:
                terminal_.Say(NotFoundMessage(question.part));
                break;
            case AskReason::PartNotJoined:
            case AskReason::PastTheList:
                terminal_.Say("Soubor " + FileNameOf(question.part) + " nelze připojit");
                break;
            case AskReason::PartDamaged:  // the run has named it
                break;
        }
        failed_ = true;
        return Choice::Finish;
    }
    std::string PickPart(PartPick which) override { return which == PartPick::First ? first_ : std::string(); }
    void PartJoined(const JoinCounters&) override {}
    bool Confirm(const JoinConfirm& question) override {
        failed_ = true;
        switch (question.kind) {
            case ConfirmKind::EmptyTarget:
                terminal_.Say(Naming("Výsledný soubor už existuje a není prázdný -> nebyl přepsán (přepíše ho volba --force)",
                                     "Výsledný soubor", question.file, Audience::Terminal));
                break;
            case ConfirmKind::JoinUnchecked:
                terminal_.Say(UnusableSumsMessage(question.file));
                break;
        }
        return false;
    }
    void Tell(const std::string& message) override { terminal_.Say(message); }

    // A part was missing or damaged, or a question was answered no.
    bool Failed() const { return failed_; }

private:
    Terminal& terminal_;
    const std::string first_;
    bool failed_ = false;
};

int Join(const CommandLine& line, Terminal& terminal) {
    const TerminalOptions& options = line.options;
    const std::string& first = line.file;
    const std::string base = *SeriesBaseOf(first);
    // Before anything is written: the series is whole as far as can be seen.
    SeriesSums sums;
    const SumsFound found = FindSeriesSums(base, sums);
    if (found == SumsFound::Unusable) {
        terminal.Say(UnusableSumsMessage(sums.file));
        return kFailed;
    }
    const std::int64_t listed = found == SumsFound::Usable ? static_cast<std::int64_t>(sums.parts.size()) : 0;
    // A part the recovery data can rebuild is no gap: the run rebuilds it.
    const SeriesGap gap = FirstMissingPart(base, terminal.Hooks());
    if (gap.stopped) {
        terminal.Say("Spojování bylo přerušeno -> spojených souborů: 0");
        return kFailed;
    }
    if (const auto& missing = gap.missing) {
        const std::string notFound = "Soubor " + FileNameOf(*missing) + " nenalezen";
        terminal.Say(notFound + (*missing == first ? "" : " -> řada není úplná") + ", nic nebylo spojeno");
        return kFailed;
    }

    JoinJob job;
    // Standard output by the name that leads to it, whatever it is.
    // Without --output, the series' name beside its first part, as the
    // window proposes it.
    job.target = options.output.empty() ? *ProposedTarget(first)
                 : options.output == "-" ? "/proc/self/fd/1"
                                         : InFolder(options.output, FileNameOf(base));
    job.consent.confirmed = options.force;
    job.deleteJoined = options.deleteJoined;
    job.bufferSize = UsableBufferSize(DefaultSettings().bufferSize);
    job.hooks = terminal.Hooks();
    job.audience = Audience::Terminal;
    TerminalJoinUi ui(terminal, first);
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
            terminal.Tell("Všechny soubory jsou spojeny, kontrolní součty souhlasí" + joined);
        } else if (listed == 0) {
            terminal.Tell("Všechny soubory jsou spojeny, bez kontrolních součtů" + joined);
        } else if (result.counters.joined > listed) {
            terminal.Tell("Všechny soubory jsou spojeny, kontrolní součty souborů ze seznamu souhlasí" + joined);
        } else {
            terminal.Tell("Všechny soubory jsou spojeny, kontrolní součty spojených souborů souhlasí" + joined);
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

// What sha256sum -c says of a file.
const char* Said(PartVerdict verdict) {
    switch (verdict) {
        case PartVerdict::Ok: return "OK";
        case PartVerdict::Failed: return "FAILED";
        case PartVerdict::Missing: return "MISSING";
        case PartVerdict::Unreadable: return "FAILED open or read";
    }
    return "FAILED open or read";
}

// The exit status par2 verify gives for the same state.
constexpr int kRepairable = 1;
constexpr int kNotRepairable = 2;

// Why a check found nothing to tell of the parts, said; false when it did.
bool SaidWhyNotChecked(const SeriesCheckResult& result, const std::string& base, Terminal& terminal,
                       const char* stopped) {
    if (result.unfitList) terminal.Say(UnfitSumsMessage(result.list, PartName(base, result.unlisted)));
    if (result.unfitSet) terminal.Say(UnfitRecoveryMessage(RecoveryIndexName(base)));
    switch (result.status) {
        case SeriesCheckStatus::UnusableList:
            terminal.Say("Soubor kontrolních součtů " + FileNameOf(result.list) + " nelze přečíst -> díly nelze zkontrolovat");
            return true;
        case SeriesCheckStatus::NothingToCheck:
            if (result.unfitList)
                terminal.Say("Soubor kontrolních součtů " + FileNameOf(result.list) +
                             " nelze použít -> díly nelze zkontrolovat");
            else
                terminal.Say("Vedle řady není soubor kontrolních součtů " + FileNameOf(result.list) +
                             " -> díly nelze zkontrolovat");
            return true;
        case SeriesCheckStatus::Stopped:
            terminal.Say(stopped);
            return true;
        case SeriesCheckStatus::NotTold:
            terminal.Say("Nemohu zapsat na standardní výstup -> kontrola nebyla dokončena");
            return true;
        case SeriesCheckStatus::Checked:
            break;
    }
    return false;
}

std::string WholeMismatchText(const std::string& base) {
    return "Soubor " + FileNameOf(base) + " ze spojených dílů nesouhlasí s kontrolním součtem";
}

// What the recovery data has against what is lost, as par2 verify counts it.
std::string RecoveryReachText(const SeriesCheckResult& result, const std::string& base) {
    std::string text = "Obnovovací data " + FileNameOf(RecoveryIndexName(base)) +
                       ": chybějících bloků: " + std::to_string(result.missingBlocks) +
                       ", obnovovacích bloků: " + std::to_string(result.recoveryBlocks);
    if (result.missingBlocks > result.recoveryBlocks) text += " -> nestačí";
    return text;
}

int Check(const CommandLine& line, Terminal& terminal) {
    const std::string base = *SeriesBaseOf(line.file);
    const SeriesCheckResult result = CheckSeries(base, terminal.Hooks(), [&terminal](const CheckedPart& part) {
        terminal.EndProgress();
        // As sha256sum -c --quiet and --status: no OK lines, or no lines.
        const bool shown = terminal.Saying() == Terminal::Said::Everything ||
                           (terminal.Saying() == Terminal::Said::Failures && part.verdict != PartVerdict::Ok);
        if (!shown) return true;
        const std::string said = CheckedLineText(part.name, Said(part.verdict));
        return std::fputs(said.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
    });
    terminal.EndProgress();
    if (SaidWhyNotChecked(result, base, terminal, "Kontrola byla přerušena")) return kNotRepairable;
    const std::int64_t checked = result.ok + result.failed + result.missing + result.unreadable;
    std::string count = "Zkontrolováno souborů: " + std::to_string(checked) + " -> v pořádku: " +
                        std::to_string(result.ok) + ", poškozených: " + std::to_string(result.failed) +
                        ", nenalezených: " + std::to_string(result.missing);
    if (result.unreadable > 0) count += ", nečitelných: " + std::to_string(result.unreadable);
    const SeriesState state = StateOf(result);
    if (state == SeriesState::Whole) terminal.Tell(count);
    else terminal.Say(count);
    if (result.ok == checked && result.whole == PartVerdict::Failed) terminal.Say(WholeMismatchText(base));
    if (result.recoveryRead) terminal.Say(RecoveryReachText(result, base));
    for (const std::string& name : result.rebuildable) terminal.Say("Soubor " + name + " lze obnovit z obnovovacích dat");
    switch (state) {
        case SeriesState::Whole: return kDone;
        case SeriesState::Repairable: return kRepairable;
        case SeriesState::NotRepairable: break;
    }
    return kNotRepairable;
}

// --- repair ------------------------------------------------------------------

int Repair(const CommandLine& line, Terminal& terminal) {
    const std::string base = *SeriesBaseOf(line.file);
    const std::string folder = FilePathOf(base);
    const SeriesRepairResult result = RepairSeries(base, terminal.Hooks());
    terminal.EndProgress();
    const SeriesCheckResult& before = result.before;
    if (SaidWhyNotChecked(before, base, terminal, "Obnova byla přerušena")) return kFailed;
    if (result.stopped) {
        terminal.Say("Obnova byla přerušena -> obnovených souborů: " + std::to_string(result.rebuilt.size()));
        return kFailed;
    }
    for (const RepairedPart& part : result.rebuilt) {
        // Where the damaged file went is for the user to see to.
        if (part.keptAs.empty()) terminal.Tell("Soubor " + part.name + " byl obnoven z obnovovacích dat");
        else terminal.Say(RebuiltOverMessage(folder + part.name, part.keptAs));
    }
    if (!result.left.empty()) {
        if (before.recoveryRead) terminal.Say(RecoveryReachText(before, base));
        else if (!before.unfitSet)
            terminal.Say("Vedle řady nejsou obnovovací data " + FileNameOf(RecoveryIndexName(base)) + ", která by k ní patřila");
    }
    for (const UnrepairedPart& part : result.left) {
        switch (part.status) {
            case RebuildStatus::WriteFailed:
            case RebuildStatus::NotCreated:
                terminal.Say(RebuildNotWrittenMessage(folder + part.name));
                break;
            case RebuildStatus::ReadFailed:
                terminal.Say(RebuildNotReadMessage(folder + part.name));
                break;
            default:
                terminal.Say("Soubor " + part.name + " nelze obnovit z obnovovacích dat");
                break;
        }
    }
    const SeriesCheckResult& after = result.after;
    const std::string rebuilt = " -> obnovených souborů: " + std::to_string(result.rebuilt.size());
    if (StateOf(after) == SeriesState::Whole) {
        terminal.Tell(result.rebuilt.empty() ? std::string("Všechny díly jsou v pořádku -> není co obnovit")
                                             : "Všechny díly jsou v pořádku" + rebuilt);
        return kDone;
    }
    // A part rebuilt that its line still refuses: the list and the data
    // describe other bytes.
    for (const RepairedPart& part : result.rebuilt)
        for (const CheckedPart& checked : after.parts)
            if (checked.name == part.name && checked.verdict != PartVerdict::Ok)
                terminal.Say("Soubor " + part.name + " nesouhlasí s kontrolním součtem ani po obnovení");
    if (after.ok == static_cast<std::int64_t>(after.parts.size()) && after.whole == PartVerdict::Failed)
        terminal.Say(WholeMismatchText(base));
    terminal.Say("Řada není celá" + rebuilt);
    return kFailed;
}

}  // namespace

int RunWithoutWindow(const CommandLine& line) {
    CatchTerminationSignals();
    Terminal terminal(line.options.said);
    int status = kUsageExitStatus;
    switch (line.action) {
        case CommandLine::Action::Split:
            status = Split(line, terminal);
            break;
        case CommandLine::Action::Join:
            status = Join(line, terminal);
            break;
        case CommandLine::Action::Check:
            status = Check(line, terminal);
            break;
        case CommandLine::Action::Repair:
            status = Repair(line, terminal);
            break;
        default:
            break;
    }
    // Stopped by a signal: the program ends by it, now that the run left
    // what a stopped run leaves.
    return ExitStatus(status);
}

}  // namespace quillet
