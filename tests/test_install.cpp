// The installed tree (cmake --install into a DESTDIR) and the Debian package:
// every file at its place and nothing else, the desktop entry and AppStream
// data valid, the icons and screenshots the program's own drawing.
#include <map>
#include <memory>
#include <set>
#include <string>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QApplication>
#include <QSvgRenderer>
#include <QTabWidget>
#include <QTest>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include "app/Artwork.h"
#include "app/MainForm.h"
#include "app/Startup.h"
#include "support/TempDir.h"

namespace quillet::test {
namespace {

const QString kBuild = QStringLiteral(QUILLET_BUILD_DIR);
const QString kId = QString::fromLatin1(kDesktopId);

struct Ran {
    int exitCode = -1;
    QString output;
};

Ran RunTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& env =
                                                                  QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Ran ran;
    if (!process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished();
        ran.output = QStringLiteral("%1 did not finish: %2").arg(program, process.errorString());
        return ran;
    }
    ran.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    ran.output = QString::fromUtf8(process.readAll());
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

std::set<QString> ExpectedFiles() {
    std::set<QString> files = {
        QStringLiteral("usr/bin/quillet"),
        QStringLiteral("usr/share/applications/%1.desktop").arg(kId),
        QStringLiteral("usr/share/metainfo/%1.metainfo.xml").arg(kId),
        IconPath(QStringLiteral("scalable"), QStringLiteral("svg")),
    };
    for (int size : kProgramIconSizes) files.insert(IconPath(QStringLiteral("%1x%1").arg(size), QStringLiteral("png")));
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
    EXPECT_EQ(keys[QStringLiteral("Exec")], QStringLiteral("quillet"));
    // Qt names the window's X11 class instance after the program file.
    EXPECT_EQ(keys[QStringLiteral("StartupWMClass")], QStringLiteral("quillet"));
    EXPECT_EQ(keys[QStringLiteral("Name")], QStringLiteral("Quillet"));
    EXPECT_EQ(keys[QStringLiteral("GenericName")], QStringLiteral("Dělení a spojování souborů"));
    EXPECT_EQ(keys[QStringLiteral("Comment")], QStringLiteral("Rozdělí soubor na očíslované díly a spojí je zpět"));
    const QStringList categories = keys[QStringLiteral("Categories")].split(QLatin1Char(';'));
    EXPECT_TRUE(categories.contains(QStringLiteral("Utility")));
    EXPECT_TRUE(categories.contains(QStringLiteral("FileTools")));

    const Metainfo data = ReadMetainfo(MetainfoFile());
    EXPECT_EQ(data.id, kId);
    EXPECT_EQ(data.launchable, QFileInfo(DesktopFile()).fileName());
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

// What `cpack -G DEB` makes in a built build folder.
TEST(DebianPackage, HoldsTheInstalledTreeAndDependsOnWhatTheProgramNeeds) {
    TempDir out;
    const Ran made = RunTool(QStringLiteral(QUILLET_CPACK),
                         {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                          kBuild + QStringLiteral("/CPackConfig.cmake"), QStringLiteral("-B"),
                          QString::fromStdString(out.path())});
    ASSERT_EQ(made.exitCode, 0) << made.output.toStdString();
    const QStringList debs = QDir(QString::fromStdString(out.path())).entryList({QStringLiteral("*.deb")});
    ASSERT_EQ(debs.size(), 1) << made.output.toStdString();
    const QString arch = RunTool(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}).output.trimmed();
    EXPECT_EQ(debs[0], QStringLiteral("quillet_2.0-1_%1.deb").arg(arch));
    const QString deb = QString::fromStdString(out.path()) + QLatin1Char('/') + debs[0];

    auto field = [&](const char* name) {
        return RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb, QString::fromLatin1(name)}).output.trimmed();
    };
    EXPECT_EQ(field("Package"), QStringLiteral("quillet"));
    EXPECT_EQ(field("Section"), QStringLiteral("utils"));
    EXPECT_EQ(field("Architecture"), arch);
    EXPECT_FALSE(field("Maintainer").isEmpty());
    // Qt's libraries come from the binary itself; the font and Qt's Czech
    // texts are named explicitly.
    QStringList depends;
    for (const QString& item : field("Depends").split(QLatin1Char(',')))
        depends << item.trimmed().section(QLatin1Char(' '), 0, 0);
    for (const char* needed : {"libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6widgets6",
                               "fonts-liberation", "qt6-translations-l10n"}) {
        EXPECT_TRUE(depends.contains(QString::fromLatin1(needed))) << needed << " in " << field("Depends").toStdString();
    }

    std::set<QString> packaged;
    const QStringList listing = RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), deb}).output.split(QLatin1Char('\n'));
    for (const QString& line : listing) {
        if (!line.startsWith(QLatin1Char('-'))) continue;  // folders and links
        packaged.insert(line.section(QLatin1Char(' '), -1).mid(2));  // "./usr/..." -> "usr/..."
    }
    EXPECT_EQ(packaged, ExpectedFiles());
}

}  // namespace
}  // namespace quillet::test
