#pragma once

// An X server of a test's own (Xvfb), for looking at the real windows and boxes of a real process and
// clicking them with xdotool. Header-only, so that process tests link nothing of the program itself.

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

namespace quorvix::testsupport {

class VirtualDisplay {
public:
    VirtualDisplay() {
        for (int attempt = 0; attempt < 20 && name_.isEmpty(); ++attempt) {
            const int number = 200 + QRandomGenerator::global()->bounded(500);
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
                continue;
            const QString candidate = QStringLiteral(":%1").arg(number);
            server_.start(QStringLiteral("Xvfb"),
                          {candidate, "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"});
            if (!server_.waitForStarted(5000))
                return;
            for (int i = 0; i < 100; ++i) {
                if (QProcess::execute(
                        QStringLiteral("sh"),
                        {"-c", QStringLiteral("DISPLAY=%1 xdpyinfo >/dev/null 2>&1").arg(candidate)}) == 0) {
                    name_ = candidate;
                    break;
                }
                if (server_.state() != QProcess::Running)
                    break;
                QTest::qWait(50);
            }
            if (name_.isEmpty()) {
                server_.kill();
                server_.waitForFinished();
            }
        }
    }
    ~VirtualDisplay() {
        server_.terminate();
        server_.waitForFinished(5000);
    }
    QString name() const { return name_; }

    // The ids of the visible windows whose title is exactly title.
    QStringList windows(const QString& title) const {
        return QString::fromLocal8Bit(
                   xdotool({"search", "--onlyvisible", "--name",
                            QStringLiteral("^%1$").arg(QRegularExpression::escape(title))}))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    void pressReturn(const QString& window) const { xdotool({"key", "--window", window, "Return"}); }
    // A click of the left button at x, y of the window's own area (there is no window manager, so the
    // window has no frame).
    void click(const QString& window, int x, int y) const {
        xdotool({"mousemove", "--window", window, QString::number(x), QString::number(y), "click", "1"});
    }

private:
    // Runs xdotool on this display; its output.
    QByteArray xdotool(const QStringList& arguments) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), name_);
        QProcess tool;
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral("xdotool"), arguments);
        tool.waitForFinished(5000);
        return tool.readAllStandardOutput();
    }

    QProcess server_;
    QString name_;
};

} // namespace quorvix::testsupport
