/*
 * Turns the argument list into one CommandLine value that tells the caller what to do, and holds
 * the Czech texts for help, version and errors. A first pass sorts the arguments into files, Qt's
 * options, at most one mode and the options that belong to modes. When a mode was chosen, a second
 * pass checks the collected options against it and fills in the settings. Two passes are needed
 * because an option may stand before its mode. The first problem met ends the work with an Error
 * result.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "files/Numbers.h"
#include "settings/Defaults.h"
#include "files/PathHelpers.h"
#include "join/JoinRun.h"
#include "series/SeriesNames.h"

namespace quillet {
namespace {

// Qt's own options, which QApplication takes away from the command line.
constexpr std::array<std::string_view, 12> kQtOptionsWithValue = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
    "qwindowtitle", "session", "display", "geometry", "style", "stylesheet"};
// These take no value: one written with "=" falls through to the message about an unknown option.
constexpr std::array<std::string_view, 4> kQtFlags = {"reverse", "widgetcount", "nograb", "dograb"};

// The length is deduced from the array, so one search serves both of Qt's lists.
template <std::size_t N>
bool Among(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Sets only the action and the text, so whatever was read before the mistake is dropped when a
// caller returns this result.
CommandLine Failed(std::string message) {
    CommandLine line;
    line.action = CommandLine::Action::Error;
    line.error = "quillet: " + std::move(message) + "\nVíce informací: quillet --help\n";
    return line;
}

using Action = CommandLine::Action;

// The options of the modes without a window, written with two dashes: the
// modes themselves, each with its file, and the options of some of them.
struct TerminalOption {
    std::string_view name;
    // Whether the option needs a value. "recovery" has false here and still accepts one after "=",
    // which ParseCommandLine handles as a special case.
    bool takesValue;
    Action mode;                     // the mode it starts; Run for none
    std::array<Action, 4> belongsTo;  // the modes it belongs to (Run fills the rest)
    const char* modes;                // those modes, as the message names them
};
// Run is the first enumerator and has the value 0, so an empty list reads as four times Run. The
// rows that start a mode can leave it empty, because they are never put among the given options
// whose lists TerminalMode searches.
constexpr TerminalOption kTerminalOptions[] = {
    {"split", true, Action::Split, {}, ""},
    {"join", true, Action::Join, {}, ""},
    {"check", true, Action::Check, {}, ""},
    {"repair", true, Action::Repair, {}, ""},
    {"size", true, Action::Run, {Action::Split, Action::Run}, "--split"},
    {"output", true, Action::Run, {Action::Split, Action::Join}, "--split a --join"},
    {"bat", false, Action::Run, {Action::Split, Action::Run}, "--split"},
    {"no-checksums", false, Action::Run, {Action::Split, Action::Run}, "--split"},
    {"recovery", false, Action::Run, {Action::Split, Action::Run}, "--split"},
    {"delete", false, Action::Run, {Action::Join, Action::Run}, "--join"},
    {"force", false, Action::Run, {Action::Join, Action::Run}, "--join"},
    {"quiet", false, Action::Run, {Action::Split, Action::Join, Action::Check, Action::Repair},
     "--split, --join, --check a --repair"},
    {"status", false, Action::Run, {Action::Split, Action::Join, Action::Check, Action::Repair},
     "--split, --join, --check a --repair"},
};

// Null tells the parser to go on to Qt's lists. The pointer leads into a static table, so it stays
// valid and nobody has to free it.
const TerminalOption* FindTerminalOption(std::string_view name) {
    for (const TerminalOption& option : kTerminalOptions)
        if (option.name == name) return &option;
    return nullptr;
}

const char* ModeName(Action mode) {
    switch (mode) {
        case Action::Split: return "--split";
        case Action::Join: return "--join";
        case Action::Check: return "--check";
        case Action::Repair: return "--repair";
        default: return "";
    }
}

// A terminal option as it was given, with its value.
struct Given {
    const TerminalOption* option;
    std::string arg;  // as written, without a joined value
    // Empty when none was given, which is how TerminalMode tells --recovery alone from
    // --recovery=N.
    std::string value;
};

// The checks a mode's options need once all of them are known.
CommandLine TerminalMode(Action mode, const std::string& file, const std::vector<Given>& given,
                         const std::vector<std::string>& files, const std::vector<std::string>& qtArguments) {
    // The first entry is the program's name, so a size above 1 means that an option of Qt's was
    // given.
    if (qtArguments.size() > 1) return Failed("volba „" + qtArguments[1] + "“ nepatří k " + ModeName(mode));
    if (!files.empty()) return Failed("nadbytečný argument „" + files.front() + "“");
    CommandLine line;
    line.action = mode;
    line.file = file;
    bool sized = false;
    bool output = false;
    // Options are applied in the order given: of two --size values the later one counts, though a
    // mistake in the earlier one still ends the parse.
    for (const Given& g : given) {
        const auto& modes = g.option->belongsTo;
        // The Run entries that pad a list cannot match, because this function is called only with
        // a mode other than Run. For --size with --check the list holds Split and Run, so the
        // option is refused.
        if (std::find(modes.begin(), modes.end(), mode) == modes.end())
            return Failed("volba „" + g.arg + "“ nepatří k " + ModeName(mode));
        const std::string_view name = g.option->name;
        if (name == "size") {
            const PartSizeText size = ReadPartSizeText(g.value, SizeRule::SplitB);
            // Told apart from the other kinds so that the message can say what is wrong with the
            // number.
            if (size.kind == PartSizeText::Kind::TooLarge)
                return Failed("neplatná velikost dílu „" + g.value + "“ (příliš velká)");
            if (size.kind != PartSizeText::Kind::Size) return Failed("neplatná velikost dílu „" + g.value + "“");
            line.options.partSize = size.bytes;
            sized = true;
        } else if (name == "output") {
            // In the settings an empty output means that --output was not given, so an empty value
            // must not get that far.
            if (g.value.empty()) return Failed("volba „" + g.arg + "“ potřebuje hodnotu");
            line.options.output = g.value;
            output = true;
        } else if (name == "bat") {
            line.options.writeBat = true;
        } else if (name == "no-checksums") {
            line.options.writeChecksums = false;
        } else if (name == "recovery") {
            line.options.writeRecovery = true;
            // Without a number the count stays as it is, which is 1 unless an earlier --recovery=N
            // changed it.
            if (!g.value.empty()) {
                const auto parts = ReadRecoveryParts(g.value);
                if (!parts) return Failed("neplatný počet obnovitelných dílů „" + g.value + "“");
                line.options.recoveryParts = *parts;
            }
        } else if (name == "delete") {
            line.options.deleteJoined = true;
        } else if (name == "force") {
            line.options.force = true;
        } else if (name == "quiet") {
            // Lowers only Everything, so that --status wins in either order: "--status -q" stays
            // at Nothing, and "-q --status" ends there too.
            if (line.options.said == TerminalOptions::Said::Everything) line.options.said = TerminalOptions::Said::Failures;
        } else if (name == "status") {
            line.options.said = TerminalOptions::Said::Nothing;
        }
    }
    // The checks from here on depend on several options together, so they wait until the loop has
    // seen them all. An empty file comes from --split= or from an empty argument after the mode.
    if (file.empty()) return Failed(std::string("volba „") + ModeName(mode) + "“ potřebuje hodnotu");
    if (mode == Action::Split && !sized) return Failed("--split potřebuje --size");
    // Standard input has no name for the parts to take.
    if (mode == Action::Split && file == kStandardInput && !output) return Failed("--split - potřebuje --output");
    // Only a series' first part leads to its other parts and its list.
    if (mode != Action::Split && !ProposedTarget(file))
        return Failed("„" + file + "“ není první díl řady (" + kFirstPartPattern + ")");
    // Parts joined into standard output are never deleted: asking for it is a mistake.
    if (mode == Action::Join && line.options.deleteJoined && line.options.output == "-")
        return Failed("volba „--delete“ nepatří k --output -");
    return line;
}

}  // namespace

std::optional<std::uint32_t> ReadRecoveryParts(const std::string& text) {
    // At most two plain digits get past this line, so std::stoi can neither throw nor overflow.
    // "07" reads as 7, "0" is stopped by the range below, and "100", "+3" and "3 " are refused
    // here.
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const int parts = std::stoi(text);
    if (parts < 1 || parts > kMostRecoveryParts) return std::nullopt;
    return static_cast<std::uint32_t>(parts);
}

// Folds the kinds that are not a usable size into nothing. TerminalMode reads the text itself
// instead, since it words a size that is too large differently.
std::optional<std::int64_t> ReadPartSize(const std::string& text) {
    const PartSizeText read = ReadPartSizeText(text, SizeRule::SplitB);
    if (read.kind != PartSizeText::Kind::Size) return std::nullopt;
    return read.bytes;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    // The name is put in even for an empty argument list, because TerminalMode counts on the first
    // entry when it looks for Qt's options.
    line.qtArguments.push_back(args.empty() ? std::string("quillet") : args[0]);
    std::vector<std::string> files;
    Action mode = Action::Run;
    std::string modeFile;
    std::vector<Given> given;
    bool options = true;
    // The index also moves inside the loop, where an option takes the argument after it as its
    // value.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument are too short to be options and count as files. After
        // "--" even "-q" is a file.
        if (!options || arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options = false;
            continue;
        }
        // Returns at once, so --help wins over a mistake further on, but not over one that stands
        // before it.
        if (arg == "-h" || arg == "--help") return CommandLine{CommandLine::Action::Help, {}, {}, {}, {}};
        if (arg == "--version") return CommandLine{CommandLine::Action::Version, {}, {}, {}, {}};
        // The one short option of the modes without a window, as sha256sum has it.
        if (arg == "-q") {
            given.push_back({FindTerminalOption("quiet"), arg, {}});
            continue;
        }
        // Qt reads its options with one dash or two.
        std::string_view name(arg);
        const bool twoDashes = name.starts_with("--");
        name.remove_prefix(twoDashes ? 2 : 1);
        // Counted from behind the dashes. Without "=" it is npos, and substr then keeps the whole
        // name.
        const std::size_t equals = name.find('=');
        const bool joinedValue = equals != std::string_view::npos;
        name = name.substr(0, equals);
        // Only two dashes lead to this table: "-size" is looked for among Qt's options and then
        // refused as unknown.
        if (const TerminalOption* option = twoDashes ? FindTerminalOption(name) : nullptr) {
            const std::string written = "--" + std::string(name);
            // --recovery alone, or with how many parts the data rebuilds.
            const bool countable = name == "recovery";
            if (joinedValue && !option->takesValue && !countable) return Failed("neznámá volba „" + arg + "“");
            std::string value;
            if (joinedValue) {
                // Skips the two dashes, the name and the "=". In --size=10M the name has 4
                // letters, so the value starts at index 7.
                value = arg.substr(2 + equals + 1);
                if (countable && value.empty()) return Failed("volba „" + written + "“ potřebuje hodnotu");
            } else if (option->takesValue) {
                if (i + 1 >= args.size()) return Failed("volba „" + arg + "“ potřebuje hodnotu");
                // Takes the next argument even if it begins with a dash, so that "--split -" and
                // "--output -" work.
                value = args[++i];
            }
            // Run marks an option that starts no mode. It is kept for later, since the mode it
            // belongs to may still follow.
            if (option->mode == Action::Run) {
                given.push_back({option, written, value});
                continue;
            }
            // A second mode is refused even when it repeats the first one.
            if (mode != Action::Run) return Failed("lze zvolit jen jeden z režimů --split, --join, --check a --repair");
            mode = option->mode;
            modeFile = value;
            continue;
        }
        // Passed on in the form it was written: -style=x stays one argument, -style x stays two.
        if (Among(kQtOptionsWithValue, name)) {
            line.qtArguments.push_back(arg);
            if (joinedValue) continue;
            if (i + 1 >= args.size()) return Failed("volba „" + arg + "“ potřebuje hodnotu");
            line.qtArguments.push_back(args[++i]);
            continue;
        }
        if (Among(kQtFlags, name) && !joinedValue) {
            line.qtArguments.push_back(arg);
            continue;
        }
        return Failed("neznámá volba „" + arg + "“");
    }
    if (mode != Action::Run) return TerminalMode(mode, modeFile, given, files, line.qtArguments);
    // Without a mode these options have nothing to act on. The first one is named together with
    // the modes it needs: "quillet --bat" is told that --bat belongs to --split.
    if (!given.empty())
        return Failed("volba „" + given.front().arg + "“ patří jen k " + given.front().option->modes);
    if (files.size() > 1) return Failed("lze otevřít jen jeden soubor");
    if (!files.empty()) line.file = files.front();
    return line;
}

// Written by hand, apart from kTerminalOptions, so an option added or changed in that table has to
// be changed here as well.
std::string HelpText() {
    return "Použití: quillet [VOLBA...] [SOUBOR]\n"
           "Rozdělí soubor na očíslované díly a spojí je zpět.\n"
           "\n"
           "SOUBOR se otevře jako soubor určený k rozdělení; první díl řady (*.001)\n"
           "se otevře na stránce Spojení, připravený ke spojení.\n"
           "\n"
           "Bez okna, například ve skriptu:\n"
           "  quillet --split SOUBOR --size VELIKOST [--output JMÉNO] [--bat]\n"
           "          [--no-checksums] [--recovery[=N]] [-q | --status]\n"
           "  quillet --join DÍL.001 [--output CÍL] [--delete] [--force] [-q | --status]\n"
           "  quillet --check DÍL.001 [-q | --status]\n"
           "  quillet --repair DÍL.001 [-q | --status]\n"
           "\n"
           "--split zapíše díly stejně jako okno se stejným nastavením, vedle SOUBORU,\n"
           "nebo pod JMÉNEM; - místo SOUBORU čte standardní vstup (JMÉNO je pak nutné).\n"
           "Obnovovací data z --recovery=N obnoví až N ztracených dílů (bez N jeden)\n"
           "nebo poškozená místa v mnoha dílech.\n"
           "--join spojí díly do CÍLE, bez --output do jména řady vedle prvního\n"
           "dílu (DÍL pro DÍL.001), a sleduje řadu až do jejího konce; chybějící nebo\n"
           "poškozené díly obnoví z obnovovacích dat (JMÉNO.par2), stačí-li, jinak\n"
           "práci ukončí s chybou. --check vypíše u každého dílu OK, FAILED nebo\n"
           "MISSING, jsou-li tu všechny díly, i u celého souboru (JMÉNO), a nic\n"
           "nezapisuje; kolik bloků chybí a kolik jich mají obnovovací data, řekne\n"
           "na chybový výstup.\n"
           "--repair obnoví pod jejich jmény všechny díly, které obnovovací data obnovit\n"
           "umějí, poškozený soubor ponechá vedle (DÍL.quillet-kept) a nic nespojí.\n"
           "\n"
           "Uložené nastavení se nečte ani nemění a displej není potřeba. Návratový\n"
           "kód je 0, když je vše hotovo, 1 při chybě a 2 při chybném použití;\n"
           "--check jako par2 verify vrátí 0, když je vše v pořádku, 1, když díly\n"
           "obnovovací data obnoví, a 2, když ne.\n"
           "SIGINT, SIGTERM a SIGHUP práci přeruší a program pak skončí tímtéž\n"
           "signálem (návratový kód 128 + jeho číslo).\n"
           "\n"
           "Volby:\n"
           "  -h, --help            vypíše tuto nápovědu a skončí\n"
           "      --version         vypíše verzi programu a skončí\n"
           "      --split SOUBOR    rozdělí SOUBOR na díly\n"
           "      --join DÍL.001    spojí řadu, jejímž prvním dílem je DÍL.001\n"
           "      --check DÍL.001   zkontroluje díly řady podle kontrolních součtů\n"
           "      --repair DÍL.001  obnoví díly řady z obnovovacích dat\n"
           "      --size VELIKOST   velikost dílu v bajtech, jako u split -b: přípona\n"
           "                        K, KiB, M, MiB, G, T, P, E násobí mocninou 1024,\n"
           "                        KB, MB, GB, TB, PB, EB mocninou 1000, b násobí 512\n"
           "      --output JMÉNO    jméno dílů bez čísla (--split), výsledný soubor\n"
           "                        (--join; - je standardní výstup)\n"
           "      --bat             zapíše i BAT soubor, který díly spojí příkazem copy /b\n"
           "      --no-checksums    nezapíše soubor kontrolních součtů (JMÉNO.sha256)\n"
           "      --recovery[=N]    zapíše i obnovovací data PAR2 pro N dílů (JMÉNO.par2)\n"
           "      --delete          smaže spojené díly, až bude výsledný soubor na disku\n"
           "      --force           přepíše výsledný soubor, který už obsahuje data\n"
           "  -q, --quiet           vypíše jen to, co se nepodařilo\n"
           "      --status          nevypíše nic, výsledek řekne návratový kód\n"
           "\n"
           "Platí i obecné volby Qt, například -style NÁZEV nebo -platform NÁZEV.\n";
}

// The version number also stands in the window title in app/MainForm.cpp; the two have to change
// together.
std::string VersionText() {
    return "Quillet 2.0\n"
           "Copyright (C) the Quillet developers\n"
           "Licence GPLv3+: GNU GPL verze 3 nebo novější <https://gnu.org/licenses/gpl.html>.\n"
           "Toto je svobodný software: smíte jej měnit a šířit.\n"
           "Není poskytována ŽÁDNÁ ZÁRUKA, v rozsahu povoleném zákonem.\n";
}

}  // namespace quillet
