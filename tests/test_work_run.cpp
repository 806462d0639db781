// SPDX-License-Identifier: GPL-3.0-or-later
// Long runs on the real window: it paints and shows how far it is, holds
// input back, and stops cleanly when closed or asked to.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "platform/Controls.h"
#include "support/KernelCopy.h"
#include "support/WindowFixture.h"

namespace quillet::test {
namespace {

const QString kTitle = QStringLiteral("Quillet 2.0 - vytvořil Tulvane Interactive");
const QRegularExpression kWorking(QStringLiteral("^Pracuji\\.\\.\\. (\\d+) %$"));

class LongRun : public WindowTest {
protected:
    // Runs the steps one after another from the event loop once the button
    // shows a percent, then lets the run end. Fails when it never does.
    void DuringRun(QPushButton* button, std::function<void()> steps) {
        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [=] {
            if (!kWorking.match(button->text()).hasMatch()) return;
            poll->stop();
            poll->deleteLater();
            steps();
        });
        poll->start(10);
    }

    // A picture of the window as the desktop would show it; saved when
    // QUILLET_SCREENSHOTS names a folder.
    QImage Grab(const char* name) {
        const QImage image = window->grab().toImage();
        if (const char* folder = std::getenv("QUILLET_SCREENSHOTS"))
            image.save(QString::fromUtf8(folder) + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
        return image;
    }

    static bool ShowsSomething(const QImage& image) {
        const QRgb first = image.pixel(0, 0);
        for (int y = 0; y < image.height(); y += 7)
            for (int x = 0; x < image.width(); x += 7)
                if (image.pixel(x, y) != first) return true;
        return false;
    }

    void SetUp() override {
        WindowTest::SetUp();
        // Through the buffer, 1 KiB at a time: slow enough to be watched.
        window->Tuned.runs = test::KernelCopyLimit(0);
    }

    void PlanSplit(const std::string& input, const char* partSize) {
        SetTextOf(Find<QLineEdit>("EditBufferSize"), "1024");
        TypeInto(Find<QComboBox>("ComboSplitSize"), QString::fromLatin1(partSize));
        dialogs.Choose(input);
        Click(Find<QPushButton>("ButtonOBrowse"));
        ASSERT_TRUE(Find<QPushButton>("ButtonSplit")->isEnabled());
    }
};

TEST_F(LongRun, SplitPaintsItsPercentIgnoresInputAndStopsWhenClosed) {
    const std::string input = dir / "big.iso";
    const std::int64_t size = std::int64_t{4} << 30;
    MakeSparseFile(input, size);
    PlanSplit(input, "500000000");
    auto* split = Find<QPushButton>("ButtonSplit");
    auto* pages = Find<QTabWidget>("PageControl");
    auto* combo = Find<QComboBox>("ComboSplitSize");

    bool painted = false;
    QString title;
    int percentSeen = -1;
    DuringRun(split, [&] {
        const auto match = kWorking.match(split->text());
        percentSeen = match.captured(1).toInt();
        title = window->windowTitle();
        painted = ShowsSomething(Grab("split-during-run"));
        // Clicks on another page's tab, a button and typing do nothing now.
        QTabBar* tabs = pages->tabBar();
        QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(1).center());
        Click(Find<QPushButton>("ButtonOBrowse"));
        QTest::keyClicks(combo->lineEdit(), QStringLiteral("12"));
        QTest::keyClick(window.get(), Qt::Key_J, Qt::AltModifier);
        // Escape asks; no goes on.
        dialogs.AnswerQuestion(false);
        QTest::keyClick(split, Qt::Key_Escape);
        QTimer::singleShot(100, [&] {
            // Closing asks again; yes stops the run, and the program ends.
            dialogs.AnswerQuestion(true);
            window->close();
        });
    });
    QTimer::singleShot(0, [&] { Click(split); });
    EXPECT_EQ(RunEventLoop(60000), 0);

    EXPECT_TRUE(painted);
    EXPECT_GE(percentSeen, 0);
    EXPECT_LT(percentSeen, 100);
    EXPECT_EQ(title, QString::number(percentSeen) + QStringLiteral(" % - ") + kTitle);
    EXPECT_EQ(dialogs.questions, std::vector<std::string>(2, "Pozor!|Práce ještě není hotová -> přerušit ji?"));
    EXPECT_EQ(pages->currentIndex(), 0);
    EXPECT_EQ(dialogs.dialogs.size(), 1u);  // only the pick of the input
    EXPECT_EQ(TextOf(combo), "500000000");
    // What was done is told; every part left is whole; no batch file.
    ASSERT_EQ(dialogs.messages.size(), 1u);
    int whole = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename();
        if (name == "big.iso" || name == "config") continue;
        EXPECT_EQ(entry.file_size(), 500000000u) << name;
        ++whole;
    }
    EXPECT_EQ(dialogs.messages[0].text, "Rozdělení bylo přerušeno -> hotových souborů: " + std::to_string(whole));
    EXPECT_FALSE(Exists(dir / "big.iso.bat"));
    EXPECT_EQ(split->text(), QStringLiteral("&Rozdělit"));
    EXPECT_EQ(window->windowTitle(), kTitle);
    window->show();
}

TEST_F(LongRun, JoinShowsThePercentOfALargePartAndEscapeStopsIt) {
    MakeSparseFile(dir / "big.001", std::int64_t{4} << 30);
    WriteFile(dir / "big.002", "tail");
    WriteFile(dir / "out", "");
    SetTextOf(Find<QLineEdit>("EditBufferSize"), "1024");
    dialogs.Choose(dir / "out");
    Click(Find<QPushButton>("ButtonMBrowse"));
    auto* add = Find<QPushButton>("ButtonAdd");
    QString title;
    DuringRun(add, [&] {
        title = window->windowTitle();
        dialogs.AnswerQuestion(true);
        QTest::keyClick(add, Qt::Key_Escape);
    });
    dialogs.Choose(dir / "big.001");
    Click(add);
    EXPECT_TRUE(title.endsWith(QStringLiteral(" % - ") + kTitle)) << title.toStdString();
    EXPECT_EQ(dialogs.MessageTexts(),
              std::vector<std::string>{"Pozor!|Spojování bylo přerušeno -> spojených souborů: 0"});
    // The part being copied was taken back out of the target; nothing deleted.
    EXPECT_EQ(std::filesystem::file_size(dir / "out"), 0u);
    EXPECT_TRUE(Exists(dir / "big.001"));
    EXPECT_EQ(Text("EditMerged"), "0");
    EXPECT_EQ(add->text(), QStringLiteral("&Vybrat první soubor"));
    EXPECT_EQ(window->windowTitle(), kTitle);
    EXPECT_TRUE(window->isVisible());  // Escape stops the work, not the program
}

}  // namespace
}  // namespace quillet::test
