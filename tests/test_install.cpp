// SPDX-License-Identifier: GPL-3.0-or-later
// The installed tree (cmake --install into a DESTDIR) and the Debian package:
// every file at its place and nothing else, the desktop entry and AppStream
// data valid, the icons and screenshots the program's own drawing, the
// licence, changelogs and manual pages as Debian ships them, and a package
// lintian has nothing to say about, built the same twice.
#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QApplication>
#include <QSvgRenderer>
#include <QTabWidget>
#include <QTest>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include "app/Artwork.h"
#include "app/CommandLine.h"
#include "app/MainForm.h"
#include "app/Startup.h"
#include "support/Program.h"
#include "support/TempDir.h"

namespace quillet::test {
namespace {

const QString kBuild = QStringLiteral(QUILLET_BUILD_DIR);
const QString kId = QString::fromLatin1(kDesktopId);
// The media type of a series' first part, which the menu entry opens.
const QString kPartType = QStringLiteral("application/x-split-first-part");
// In a folder of the program's own under the library folder.
const QString kWindowModule = QStringLiteral("usr/" QUILLET_WINDOW_MODULE_PATH);

struct Ran {
    int exitCode = -1;
    QString output;
};

// The output holds standard error too unless only standard output is asked for.
Ran RunTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& env =
                                                                  QProcessEnvironment::systemEnvironment(),
            bool outputOnly = false) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(outputOnly ? QProcess::SeparateChannels : QProcess::MergedChannels);
    process.start(program, arguments);
    Ran ran;
    if (!process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished();
        ran.output = QStringLiteral("%1 did not finish: %2").arg(program, process.errorString());
        return ran;
    }
    ran.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    ran.output = QString::fromUtf8(outputOnly ? process.readAllStandardOutput() : process.readAll());
    return ran;
}

// Every file below root, as paths relative to it.
std::set<QString> FilesUnder(const QString& root) {
    std::set<QString> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files.insert(QDir(root).relativeFilePath(it.next()));
    return files;
}

QString IconPath(const QString& size, const QString& ext) {
    return QStringLiteral("usr/share/icons/hicolor/%1/apps/%2.%3").arg(size, kId, ext);
}

// What `cmake --install` puts under the prefix.
std::set<QString> ExpectedFiles() {
    std::set<QString> files = {
        QStringLiteral("usr/bin/quillet"),
        kWindowModule,
        QStringLiteral("usr/share/applications/%1.desktop").arg(kId),
        QStringLiteral("usr/share/metainfo/%1.metainfo.xml").arg(kId),
        QStringLiteral("usr/share/mime/packages/%1.xml").arg(kId),
        IconPath(QStringLiteral("scalable"), QStringLiteral("svg")),
        QStringLiteral("usr/share/man/man1/quillet.1.gz"),
        QStringLiteral("usr/share/man/cs/man1/quillet.1.gz"),
        QStringLiteral("usr/share/doc/quillet/copyright"),
        QStringLiteral("usr/share/doc/quillet/changelog.gz"),
    };
    for (int size : kProgramIconSizes) files.insert(IconPath(QStringLiteral("%1x%1").arg(size), QStringLiteral("png")));
    return files;
}

// The Debian package holds its own changelog and lintian's overrides too.
std::set<QString> ExpectedPackageFiles() {
    std::set<QString> files = ExpectedFiles();
    files.insert(QStringLiteral("usr/share/doc/quillet/changelog.Debian.gz"));
    files.insert(QStringLiteral("usr/share/lintian/overrides/quillet"));
    return files;
}

QImage DrawnIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    PaintProgramIcon(p, size);
    return image;
}

// Share of pixels that differ by more than a little in any channel.
double DifferentShare(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return 1.0;
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    qint64 different = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row);
            const QRgb q = y.pixel(col, row);
            const int d = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                    std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
            if (d > 48) ++different;
        }
    }
    return double(different) / double(x.width() * x.height());
}

class InstalledTree : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        destdir = std::make_unique<TempDir>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DESTDIR"), QString::fromStdString(destdir->path()));
        const Ran ran = RunTool(QStringLiteral(QUILLET_CMAKE),
                            {QStringLiteral("--install"), kBuild, QStringLiteral("--prefix"), QStringLiteral("/usr")}, env);
        ASSERT_EQ(ran.exitCode, 0) << ran.output.toStdString();
    }
    static void TearDownTestSuite() { destdir.reset(); }

    static QString Installed(const QString& relative) {
        return QString::fromStdString(destdir->path()) + QLatin1Char('/') + relative;
    }
    static QString DesktopFile() { return Installed(QStringLiteral("usr/share/applications/%1.desktop").arg(kId)); }
    static QString MetainfoFile() { return Installed(QStringLiteral("usr/share/metainfo/%1.metainfo.xml").arg(kId)); }

    static std::unique_ptr<TempDir> destdir;
};

std::unique_ptr<TempDir> InstalledTree::destdir;

TEST_F(InstalledTree, HoldsEveryFileAtItsPlaceAndNothingElse) {
    EXPECT_EQ(FilesUnder(QString::fromStdString(destdir->path())), ExpectedFiles());
    const QFileInfo program(Installed(QStringLiteral("usr/bin/quillet")));
    EXPECT_TRUE(program.isExecutable());
    EXPECT_GT(program.size(), 0);
}

// The installed program names no Qt library and opens its window from the
// module installed beside it, which names them.
TEST_F(InstalledTree, ProgramNamesNoQtLibraryAndOpensItsWindowFromItsModule) {
    const QString program = Installed(QStringLiteral("usr/bin/quillet"));
    const std::vector<std::string> needed = NeededLibraries(program.toStdString());
    ASSERT_FALSE(needed.empty());
    for (const std::string& name : needed) EXPECT_EQ(name.find("Qt"), std::string::npos) << name;
    const std::vector<std::string> moduleNeeds = NeededLibraries(Installed(kWindowModule).toStdString());
    for (const char* qt : {"libQt6Widgets.so.6", "libQt6Gui.so.6", "libQt6Core.so.6", "libQt6DBus.so.6"})
        EXPECT_NE(std::find(moduleNeeds.begin(), moduleNeeds.end(), qt), moduleNeeds.end()) << qt;

    TempDir config;
    const WindowStart start = StartWindowAndStop(program.toStdString(), {}, Installed(kWindowModule).toStdString(),
                                                 {"XDG_CONFIG_HOME=" + config.path()});
    EXPECT_TRUE(start.handling) << start.end.err;
    EXPECT_TRUE(start.moduleMapped);
    EXPECT_EQ(start.end.signal, SIGTERM) << start.end.err;
}

// The theme's icons are the window's icon, drawn by the same code.
TEST_F(InstalledTree, IconsAreTheProgramsOwnDrawingAtEverySize) {
    for (int size : kProgramIconSizes) {
        SCOPED_TRACE(size);
        const QImage icon(Installed(IconPath(QStringLiteral("%1x%1").arg(size), QStringLiteral("png"))));
        ASSERT_FALSE(icon.isNull());
        EXPECT_EQ(icon.size(), QSize(size, size));
        EXPECT_TRUE(icon.hasAlphaChannel());
        EXPECT_LT(qAlpha(icon.pixel(0, 0)), 64) << "the rounded corners are see-through";
        EXPECT_EQ(qAlpha(icon.pixel(size / 2, size / 2)), 255);
        EXPECT_EQ(DifferentShare(icon, DrawnIcon(size)), 0.0);
    }
    QSvgRenderer svg(Installed(IconPath(QStringLiteral("scalable"), QStringLiteral("svg"))));
    ASSERT_TRUE(svg.isValid());
    for (int size : {48, 256}) {
        SCOPED_TRACE(size);
        QImage rendered(size, size, QImage::Format_ARGB32_Premultiplied);
        rendered.fill(Qt::transparent);
        QPainter p(&rendered);
        svg.render(&p);
        p.end();
        // Edges may be smoothed a little differently; the picture is the same.
        EXPECT_LT(DifferentShare(rendered, DrawnIcon(size)), 0.02);
    }
}

TEST_F(InstalledTree, ValidatorsAcceptTheDesktopEntryAndTheAppStreamData) {
    const Ran desktop = RunTool(QStringLiteral("desktop-file-validate"), {DesktopFile()});
    EXPECT_EQ(desktop.exitCode, 0) << desktop.output.toStdString();
    EXPECT_EQ(desktop.output, QString()) << "no warnings either";
    // Without the network: the screenshots are named by their web address.
    const Ran metainfo = RunTool(QStringLiteral("appstreamcli"), {QStringLiteral("validate"), QStringLiteral("--no-net"), MetainfoFile()});
    EXPECT_EQ(metainfo.exitCode, 0) << metainfo.output.toStdString();
    // The tree check also finds the desktop entry the data launches.
    const Ran tree = RunTool(QStringLiteral("appstreamcli"),
                         {QStringLiteral("validate-tree"), QStringLiteral("--no-net"), Installed(QStringLiteral("usr"))});
    EXPECT_EQ(tree.exitCode, 0) << tree.output.toStdString();
    EXPECT_FALSE(tree.output.contains(QStringLiteral("W: "))) << tree.output.toStdString();
}

// Key=value lines of the desktop entry's main group.
QByteArray ReadBytes(const QString& path);

std::map<QString, QString> EntryKeys(const QString& path) {
    std::map<QString, QString> keys;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return keys;
    bool inMain = false;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('['))) inMain = line == QStringLiteral("[Desktop Entry]");
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (inMain && eq > 0) keys[line.left(eq)] = line.mid(eq + 1);
    }
    return keys;
}

struct Metainfo {
    QString id;
    QString launchable;
    QStringList images;
};

Metainfo ReadMetainfo(const QString& path) {
    Metainfo data;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return data;
    }
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == QLatin1String("id")) data.id = xml.readElementText();
        else if (xml.name() == QLatin1String("launchable")) data.launchable = xml.readElementText();
        else if (xml.name() == QLatin1String("image")) data.images << xml.readElementText();
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return data;
}

// The desktop matches the window to its entry by name, and the entry starts
// the installed program with its icon; the AppStream data names the entry.
TEST_F(InstalledTree, EntryIconAndAppStreamDataNameEachOther) {
    auto keys = EntryKeys(DesktopFile());
    EXPECT_EQ(keys[QStringLiteral("Icon")], kId);
    // A file manager's "Open with" hands the file over.
    EXPECT_EQ(keys[QStringLiteral("Exec")], QStringLiteral("quillet %f"));
    // Qt names the window's X11 class instance after the program file.
    EXPECT_EQ(keys[QStringLiteral("StartupWMClass")], QStringLiteral("quillet"));
    EXPECT_EQ(keys[QStringLiteral("Name")], QStringLiteral("Quillet"));
    // English by default, Czech where the desktop speaks it.
    EXPECT_EQ(keys[QStringLiteral("GenericName")], QStringLiteral("File Splitter and Joiner"));
    EXPECT_EQ(keys[QStringLiteral("GenericName[cs]")], QStringLiteral("Dělení a spojování souborů"));
    EXPECT_EQ(keys[QStringLiteral("Comment")], QStringLiteral("Split a file into numbered parts and join them back"));
    EXPECT_EQ(keys[QStringLiteral("Comment[cs]")], QStringLiteral("Rozdělí soubor na očíslované díly a spojí je zpět"));
    for (const char* key : {"GenericName", "Comment", "Keywords"})
        for (const QChar c : keys[QString::fromLatin1(key)]) EXPECT_LT(c.unicode(), 128) << key << " is not English";
    EXPECT_FALSE(keys[QStringLiteral("Keywords[cs]")].isEmpty());
    EXPECT_EQ(keys[QStringLiteral("MimeType")], kPartType + QLatin1Char(';'));
    const QStringList categories = keys[QStringLiteral("Categories")].split(QLatin1Char(';'));
    EXPECT_TRUE(categories.contains(QStringLiteral("Utility")));
    EXPECT_TRUE(categories.contains(QStringLiteral("FileTools")));

    const Metainfo data = ReadMetainfo(MetainfoFile());
    EXPECT_EQ(data.id, kId);
    EXPECT_EQ(data.launchable, QFileInfo(DesktopFile()).fileName());
}

// A desktop that reads the installed tree offers Quillet for a series' first
// part: update-mime-database and update-desktop-database (run by the
// package's triggers) over a copy of the tree's data, then asked as a file
// manager asks, through GIO and xdg-mime.
TEST_F(InstalledTree, TheDesktopOffersQuilletForAFirstPart) {
    TempDir desktop;
    const QString data = QString::fromStdString(desktop / "share");
    QDir().mkpath(data);
    for (const char* folder : {"mime/packages", "applications"}) {
        QDir().mkpath(data + QLatin1Char('/') + QLatin1String(folder));
        for (const QString& name : QDir(Installed(QStringLiteral("usr/share/") + QLatin1String(folder))).entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(Installed(QStringLiteral("usr/share/%1/%2").arg(QLatin1String(folder), name)),
                                    data + QStringLiteral("/%1/%2").arg(QLatin1String(folder), name)));
    }
    const Ran mime = RunTool(QStringLiteral("update-mime-database"), {data + QStringLiteral("/mime")});
    ASSERT_EQ(mime.exitCode, 0) << mime.output.toStdString();
    const Ran menu = RunTool(QStringLiteral("update-desktop-database"), {data + QStringLiteral("/applications")});
    ASSERT_EQ(menu.exitCode, 0) << menu.output.toStdString();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_DIRS"), data + QStringLiteral(":/usr/share"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(desktop / "home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(desktop / "config"));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), QString::fromStdString(desktop / "config"));
    env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
    // GIO offers only a program it finds.
    env.insert(QStringLiteral("PATH"), Installed(QStringLiteral("usr/bin")) + QLatin1Char(':') + env.value(QStringLiteral("PATH")));

    const QString first = QString::fromStdString(desktop / "film.avi.001");
    WriteFile(first.toStdString(), std::string("RIFF\x10\0\0\0AVI LIST", 16));
    const QString other = QString::fromStdString(desktop / "archive.7z.001");
    WriteFile(other.toStdString(), "7z\xbc\xaf\x27\x1c");
    const Ran type = RunTool(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("filetype"), first}, env, true);
    EXPECT_EQ(type.exitCode, 0);
    EXPECT_EQ(type.output.trimmed(), kPartType);
    const Ran info = RunTool(QStringLiteral("gio"), {QStringLiteral("info"), QStringLiteral("-a"),
                                                     QStringLiteral("standard::content-type"), first, other}, env, true);
    EXPECT_EQ(info.exitCode, 0);
    const QStringList types = info.output.split(QLatin1Char('\n')).filter(QStringLiteral("content-type"));
    ASSERT_EQ(types.size(), 2) << info.output.toStdString();
    EXPECT_TRUE(types[0].endsWith(QStringLiteral(": ") + kPartType)) << types[0].toStdString();
    // A longer pattern of another type's stays that type's.
    EXPECT_TRUE(types[1].endsWith(QStringLiteral(": application/x-7z-compressed"))) << types[1].toStdString();

    const Ran handler = RunTool(QStringLiteral("gio"), {QStringLiteral("mime"), kPartType}, env, true);
    EXPECT_EQ(handler.exitCode, 0);
    EXPECT_TRUE(handler.output.contains(QStringLiteral("Default application for “%1”: %2.desktop").arg(kPartType, kId)))
        << handler.output.toStdString();
    const Ran byDefault =
        RunTool(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), kPartType}, env, true);
    EXPECT_EQ(byDefault.output.trimmed(), kId + QStringLiteral(".desktop"));
    // The type's name in both languages.
    const QString xml = QString::fromUtf8(ReadBytes(data + QStringLiteral("/mime/") + kPartType + QStringLiteral(".xml")));
    EXPECT_TRUE(xml.contains(QStringLiteral("<comment>First part of a split file</comment>"))) << xml.toStdString();
    EXPECT_TRUE(xml.contains(QStringLiteral("<comment xml:lang=\"cs\">První díl rozděleného souboru</comment>")));
}

// Each screenshot named in the AppStream data is published from the file the
// build drew from the real window: the same picture the window shows.
TEST_F(InstalledTree, ScreenshotsAreTheRealWindowsPages) {
    const Metainfo data = ReadMetainfo(MetainfoFile());
    ASSERT_EQ(data.images.size(), 2);
    TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    ApplicationSetup setup;
    THlavniOkno window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* pages = window.findChild<QTabWidget*>(QStringLiteral("PageControl"));
    ASSERT_NE(pages, nullptr);
    for (int page = 0; page < data.images.size(); ++page) {
        SCOPED_TRACE(data.images[page].toStdString());
        EXPECT_TRUE(data.images[page].startsWith(QStringLiteral("https://")));
        const QImage drawn(kBuild + QStringLiteral("/desktop/artwork/screenshots/") +
                           QFileInfo(data.images[page]).fileName());
        ASSERT_FALSE(drawn.isNull());
        pages->setCurrentIndex(page);
        QApplication::processEvents();
        const QImage shown = window.grab().toImage();
        EXPECT_EQ(drawn.size(), shown.size());
        // A blinking text cursor may differ; nothing else may.
        EXPECT_LT(DifferentShare(drawn, shown), 0.001);
    }
}

QByteArray ReadBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Compressed as Debian's tools do (gzip -9n): no name and no time inside, the
// most compression; returns what it holds.
QString Gunzipped(const QString& path) {
    const QByteArray bytes = ReadBytes(path);
    EXPECT_GE(bytes.size(), 18) << path.toStdString();
    if (bytes.size() < 18) return {};
    EXPECT_EQ(bytes.left(3), QByteArray("\x1f\x8b\x08", 3)) << path.toStdString();
    EXPECT_EQ(bytes[3] & 0x08, 0) << "a file name inside " << path.toStdString();
    EXPECT_EQ(bytes.mid(4, 4), QByteArray(4, '\0')) << "a time inside " << path.toStdString();
    EXPECT_EQ(bytes[8], 2) << "not gzip -9: " << path.toStdString();
    const Ran ran = RunTool(QStringLiteral("gzip"), {QStringLiteral("-dc"), path}, QProcessEnvironment::systemEnvironment(), true);
    EXPECT_EQ(ran.exitCode, 0) << path.toStdString();
    return ran.output;
}

QString Simplified(const QString& text) {
    return text.simplified();
}

// A manual page as man shows it, on lines too long to break; troff's
// warnings fail the test.
QString RenderedManPage(const QString& path) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("400"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    QProcess man;
    man.setProcessEnvironment(env);
    man.start(QStringLiteral("man"), {QStringLiteral("--warnings"), QStringLiteral("-E"), QStringLiteral("UTF-8"),
                                      QStringLiteral("-l"), path});
    EXPECT_TRUE(man.waitForFinished(60000));
    EXPECT_EQ(man.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(man.readAllStandardError()), QString()) << path.toStdString();
    return QString::fromUtf8(man.readAllStandardOutput());
}

// The options the help lists: "-h, --help" and what it does.
std::vector<std::pair<QString, QString>> HelpOptions() {
    std::vector<std::pair<QString, QString>> options;
    static const QRegularExpression line(QStringLiteral("^ +(-\\S.*?)  +(\\S.*)$"));
    for (const QString& text : QString::fromStdString(HelpText()).split(QLatin1Char('\n'))) {
        const auto match = line.match(text);
        if (match.hasMatch()) options.emplace_back(match.captured(1), match.captured(2));
    }
    return options;
}

// The Czech page says what --help says, and both pages list its options.
TEST_F(InstalledTree, ManualPagesRenderAndKeepInStepWithTheHelp) {
    const QString english = RenderedManPage(Installed(QStringLiteral("usr/share/man/man1/quillet.1.gz")));
    const QString czech = RenderedManPage(Installed(QStringLiteral("usr/share/man/cs/man1/quillet.1.gz")));
    Gunzipped(Installed(QStringLiteral("usr/share/man/man1/quillet.1.gz")));
    Gunzipped(Installed(QStringLiteral("usr/share/man/cs/man1/quillet.1.gz")));
    EXPECT_TRUE(english.contains(QStringLiteral("quillet - split a file into numbered parts and join them back")));
    EXPECT_TRUE(czech.contains(QStringLiteral("quillet - rozdělí soubor na očíslované díly a spojí je zpět")));

    const auto options = HelpOptions();
    ASSERT_EQ(options.size(), 15u) << HelpText();
    for (const auto& [names, what] : options) {
        SCOPED_TRACE(names.toStdString());
        // The English page names an option's value in English: the option
        // itself stands there as the help writes it.
        const QString option = names.section(QLatin1Char(' '), 0, 0);
        EXPECT_TRUE(english.contains(names.contains(QStringLiteral(", ")) ? names : option));
        EXPECT_TRUE(czech.contains(names));
        EXPECT_TRUE(czech.contains(what));
    }
    // Each paragraph of the help, but the usage line, the option list and
    // its heading, is in the Czech page as it stands.
    const QString page = Simplified(czech);
    for (const QString& paragraph : QString::fromStdString(HelpText()).split(QStringLiteral("\n\n"))) {
        if (paragraph.startsWith(QStringLiteral("Volby:"))) continue;
        QString text = Simplified(paragraph);
        if (text.startsWith(QStringLiteral("Použití: "))) {
            const QStringList lines = paragraph.split(QLatin1Char('\n'));
            EXPECT_TRUE(page.contains(Simplified(lines[0].mid(9)))) << lines[0].toStdString();
            text = Simplified(lines.mid(1).join(QLatin1Char(' ')));
            if (text.endsWith(QLatin1Char('.'))) text.chop(1);
        }
        EXPECT_TRUE(page.contains(text, Qt::CaseInsensitive)) << text.toStdString();
    }
}

TEST_F(InstalledTree, CopyrightIsMachineReadableAndSaysGplThreeOrLater) {
    const QString copyright = QString::fromUtf8(ReadBytes(Installed(QStringLiteral("usr/share/doc/quillet/copyright"))));
    EXPECT_TRUE(copyright.startsWith(QStringLiteral("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")));
    EXPECT_TRUE(copyright.contains(QStringLiteral("\nFiles: *\nCopyright: 2026 the Quillet developers\nLicense: GPL-3.0-or-later\n")));
    EXPECT_TRUE(copyright.contains(QStringLiteral("\nLicense: GPL-3.0-or-later\n This program is free software")));
    EXPECT_TRUE(copyright.contains(QStringLiteral("\"/usr/share/common-licenses/GPL-3\"")));
    // The licence's whole text is in the source, as Debian has it.
    const QByteArray licence = ReadBytes(QStringLiteral(QUILLET_SOURCE_DIR "/LICENSE"));
    EXPECT_FALSE(licence.isEmpty());
    EXPECT_EQ(licence, ReadBytes(QStringLiteral("/usr/share/common-licenses/GPL-3")));
    // And the AppStream data says so too.
    QFile metainfo(MetainfoFile());
    ASSERT_TRUE(metainfo.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&metainfo);
    QString projectLicence;
    while (!xml.atEnd())
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("project_license"))
            projectLicence = xml.readElementText();
    EXPECT_EQ(projectLicence, QStringLiteral("GPL-3.0-or-later"));
}

TEST_F(InstalledTree, ChangelogIsThatOfThisVersion) {
    const QString upstream = Gunzipped(Installed(QStringLiteral("usr/share/doc/quillet/changelog.gz")));
    EXPECT_TRUE(upstream.startsWith(QStringLiteral("Quillet 2.0 ("))) << upstream.toStdString();
}

// The Debian changelog of what dpkg-parsechangelog reads.
void ExpectDebianChangelogOfThisVersion(const QString& gzipped) {
    const QString debian = Gunzipped(gzipped);
    TempDir plain;
    const QString file = QString::fromStdString(plain / "changelog");
    WriteFile(file.toStdString(), debian.toStdString());
    for (const auto& [field, value] : {std::pair{"Source", "quillet"}, std::pair{"Version", "2.0-1"}}) {
        const Ran parsed = RunTool(QStringLiteral("dpkg-parsechangelog"),
                                   {QStringLiteral("-l"), file, QStringLiteral("-S"), QString::fromLatin1(field)});
        EXPECT_EQ(parsed.exitCode, 0) << parsed.output.toStdString();
        EXPECT_EQ(parsed.output.trimmed(), QString::fromLatin1(value)) << field;
    }
}

// What `cpack -G DEB` makes in a built build folder, into out.
QString MakePackage(const TempDir& out, const QProcessEnvironment& env) {
    const Ran made = RunTool(QStringLiteral(QUILLET_CPACK),
                             {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                              kBuild + QStringLiteral("/CPackConfig.cmake"), QStringLiteral("-B"),
                              QString::fromStdString(out.path())},
                             env);
    EXPECT_EQ(made.exitCode, 0) << made.output.toStdString();
    const QStringList debs = QDir(QString::fromStdString(out.path())).entryList({QStringLiteral("*.deb")});
    EXPECT_EQ(debs.size(), 1) << made.output.toStdString();
    return debs.size() == 1 ? QString::fromStdString(out.path()) + QLatin1Char('/') + debs[0] : QString();
}

QProcessEnvironment WithoutSourceDate() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("SOURCE_DATE_EPOCH"));
    return env;
}

class DebianPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        out = std::make_unique<TempDir>();
        deb = MakePackage(*out, WithoutSourceDate());
    }
    static void TearDownTestSuite() { out.reset(); }

    static QString Field(const char* name) {
        return RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb, QString::fromLatin1(name)}).output.trimmed();
    }
    static QStringList Names(const QString& relations) {
        QStringList names;
        for (const QString& item : relations.split(QLatin1Char(','), Qt::SkipEmptyParts))
            names << item.trimmed().section(QLatin1Char(' '), 0, 0);
        return names;
    }

    static std::unique_ptr<TempDir> out;
    static QString deb;
};

std::unique_ptr<TempDir> DebianPackage::out;
QString DebianPackage::deb;

TEST_F(DebianPackage, HoldsTheInstalledTreeAndSaysWhatTheProgramNeeds) {
    ASSERT_FALSE(deb.isEmpty());
    const QString arch = RunTool(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}).output.trimmed();
    EXPECT_EQ(QFileInfo(deb).fileName(), QStringLiteral("quillet_2.0-1_%1.deb").arg(arch));
    EXPECT_EQ(Field("Package"), QStringLiteral("quillet"));
    EXPECT_EQ(Field("Version"), QStringLiteral("2.0-1"));
    EXPECT_EQ(Field("Section"), QStringLiteral("utils"));
    EXPECT_EQ(Field("Architecture"), arch);
    EXPECT_FALSE(Field("Maintainer").isEmpty());
    // Qt's libraries come from the binary itself; the font is named. Qt's
    // Czech texts are welcome, not needed: the program runs without them.
    const QStringList depends = Names(Field("Depends"));
    for (const char* needed : {"libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6dbus6",
                               "fonts-liberation"}) {
        EXPECT_TRUE(depends.contains(QString::fromLatin1(needed))) << needed << " in " << Field("Depends").toStdString();
    }
    EXPECT_FALSE(depends.contains(QStringLiteral("qt6-translations-l10n")));
    EXPECT_EQ(Names(Field("Recommends")), QStringList{QStringLiteral("qt6-translations-l10n")});
    // The description is English (the Czech one is in the AppStream data).
    const QString description = Field("Description");
    EXPECT_TRUE(description.startsWith(QStringLiteral("split a file into numbered parts and join them back\n")))
        << description.toStdString();
    for (const QChar c : description) EXPECT_LT(c.unicode(), 128) << "not plain English: " << description.toStdString();

    std::set<QString> packaged;
    const QStringList listing = RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), deb}).output.split(QLatin1Char('\n'));
    for (const QString& line : listing) {
        if (!line.startsWith(QLatin1Char('-'))) continue;  // folders and links
        packaged.insert(line.section(QLatin1Char(' '), -1).mid(2));  // "./usr/..." -> "usr/..."
    }
    EXPECT_EQ(packaged, ExpectedPackageFiles());

    TempDir root;
    ASSERT_EQ(RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), deb, QString::fromStdString(root.path())}).exitCode, 0);
    ExpectDebianChangelogOfThisVersion(QString::fromStdString(root / "usr/share/doc/quillet/changelog.Debian.gz"));
}

// Installing the package has the desktop read the part type and the menu
// entry again: its triggers name their folders, in which shared-mime-info
// (update-mime-database) and desktop-file-utils (update-desktop-database)
// take an interest.
TEST_F(DebianPackage, TriggersRegisterThePartTypeAndTheMenuEntry) {
    ASSERT_FALSE(deb.isEmpty());
    const Ran triggers = RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-I"), deb, QStringLiteral("triggers")},
                                 QProcessEnvironment::systemEnvironment(), true);
    ASSERT_EQ(triggers.exitCode, 0);
    const QStringList lines = triggers.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const std::pair<const char*, const char*> interested[] = {
        {"shared-mime-info", "/usr/share/mime/packages"},
        {"desktop-file-utils", "/usr/share/applications"},
    };
    for (const auto& [package, folder] : interested) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(lines.contains(QStringLiteral("activate-noawait ") + QLatin1String(folder))) << triggers.output.toStdString();
        const QString theirs = QString::fromUtf8(ReadBytes(QStringLiteral("/var/lib/dpkg/info/%1.triggers").arg(QLatin1String(package))));
        EXPECT_TRUE(theirs.split(QLatin1Char('\n')).contains(QStringLiteral("interest-noawait ") + QLatin1String(folder)))
            << package << ": " << theirs.toStdString();
    }
}

// Whoever builds the package, with whatever umask: folders and programs
// 0755, other files 0644, as Debian wants them.
TEST_F(DebianPackage, ModesDoNotDependOnTheBuildersUmask) {
    TempDir strict;
    QProcessEnvironment env = WithoutSourceDate();
    const Ran made = RunTool(QStringLiteral("sh"),
                             {QStringLiteral("-c"), QStringLiteral("umask 077 && exec \"$0\" \"$@\""),
                              QStringLiteral(QUILLET_CPACK), QStringLiteral("-G"), QStringLiteral("DEB"),
                              QStringLiteral("--config"), kBuild + QStringLiteral("/CPackConfig.cmake"),
                              QStringLiteral("-B"), QString::fromStdString(strict.path())},
                             env);
    ASSERT_EQ(made.exitCode, 0) << made.output.toStdString();
    const QStringList debs = QDir(QString::fromStdString(strict.path())).entryList({QStringLiteral("*.deb")});
    ASSERT_EQ(debs.size(), 1);
    const QStringList listing =
        RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), QString::fromStdString(strict.path()) + QLatin1Char('/') + debs[0]})
            .output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(listing.isEmpty());
    for (const QString& line : listing) {
        const QString mode = line.section(QLatin1Char(' '), 0, 0);
        const QString path = line.section(QLatin1Char(' '), -1);
        if (mode.startsWith(QLatin1Char('d')) || path == QStringLiteral("./usr/bin/quillet")) {
            EXPECT_EQ(mode.mid(1), QStringLiteral("rwxr-xr-x")) << line.toStdString();
        } else {
            EXPECT_EQ(mode, QStringLiteral("-rw-r--r--")) << line.toStdString();
        }
    }
}

// Debian's own checker, as pedantic as it gets: no tag at all. Overridden
// tags (listed in the README) are not shown.
TEST_F(DebianPackage, LintianHasNothingToSay) {
    ASSERT_FALSE(deb.isEmpty());
    if (!QUILLET_HARDENED) GTEST_SKIP() << "this build is not made with Debian's flags (sanitizers or Debug)";
    const Ran lintian = RunTool(QStringLiteral("lintian"), {QStringLiteral("-I"), QStringLiteral("--pedantic"), deb},
                                QProcessEnvironment::systemEnvironment(), true);
    EXPECT_EQ(lintian.exitCode, 0);
    EXPECT_EQ(lintian.output, QString());
}

// Built with the stack protector, fortified functions, read-only relocations
// bound at start, position-independent; stripped of symbols and of the
// compiler's notes.
TEST_F(DebianPackage, ProgramIsHardenedAndStrippedAsDebiansOwn) {
    ASSERT_FALSE(deb.isEmpty());
    if (!QUILLET_HARDENED) GTEST_SKIP() << "this build is not made with Debian's flags (sanitizers or Debug)";
    TempDir root;
    ASSERT_EQ(RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), deb, QString::fromStdString(root.path())}).exitCode, 0);
    // The program and the window's module alike.
    for (const QString& file : {QStringLiteral("usr/bin/quillet"), kWindowModule}) {
        SCOPED_TRACE(file.toStdString());
        const QString path = QString::fromStdString(root / file.toStdString());
        auto readelf = [&](const char* what) {
            return RunTool(QStringLiteral("readelf"), {QStringLiteral("-W"), QString::fromLatin1(what), path}).output;
        };
        EXPECT_TRUE(readelf("-h").contains(QRegularExpression(QStringLiteral("Type:\\s+DYN"))));
        EXPECT_TRUE(readelf("-l").contains(QStringLiteral("GNU_RELRO")));
        const QString dynamic = readelf("-d");
        EXPECT_TRUE(dynamic.contains(QStringLiteral("BIND_NOW")) || dynamic.contains(QRegularExpression(QStringLiteral("FLAGS_1.*NOW"))))
            << dynamic.toStdString();
        const QString symbols = readelf("--dyn-syms");
        EXPECT_TRUE(symbols.contains(QStringLiteral("__stack_chk_fail")));
        EXPECT_TRUE(symbols.contains(QRegularExpression(QStringLiteral("__\\w+_chk@"))) &&
                    symbols.contains(QRegularExpression(QStringLiteral("__(?!stack_)\\w+_chk@"))))
            << "no fortified function";
        const QString sections = readelf("-S");
        EXPECT_FALSE(sections.contains(QStringLiteral(" .comment ")));
        EXPECT_FALSE(sections.contains(QStringLiteral(" .symtab ")));
        EXPECT_FALSE(sections.contains(QStringLiteral(" .debug_")));
    }
}

// Two packages of the same tree are the same bytes: every time in them is
// the last commit's (or SOURCE_DATE_EPOCH when it is set).
TEST_F(DebianPackage, TwoBuildsOfTheSameTreeGiveTheSameBytes) {
    ASSERT_FALSE(deb.isEmpty());
    // A second later than the first package was made: a time taken from the
    // clock would show.
    const qint64 made = QFileInfo(deb).lastModified().toSecsSinceEpoch();
    ASSERT_TRUE(QTest::qWaitFor([made] { return QDateTime::currentSecsSinceEpoch() > made; }, 60000));
    TempDir again;
    const QString second = MakePackage(again, WithoutSourceDate());
    ASSERT_FALSE(second.isEmpty());
    EXPECT_TRUE(ReadBytes(deb) == ReadBytes(second)) << "the two packages differ";

    QProcessEnvironment env = WithoutSourceDate();
    env.insert(QStringLiteral("SOURCE_DATE_EPOCH"), QStringLiteral("1700000000"));
    TempDir dated;
    const QString third = MakePackage(dated, env);
    ASSERT_FALSE(third.isEmpty());
    QProcessEnvironment utc = QProcessEnvironment::systemEnvironment();
    utc.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    const QStringList listing =
        RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), third}, utc).output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(listing.isEmpty());
    for (const QString& line : listing) EXPECT_TRUE(line.contains(QStringLiteral(" 2023-11-14 22:13 "))) << line.toStdString();
}

}  // namespace
}  // namespace quillet::test
