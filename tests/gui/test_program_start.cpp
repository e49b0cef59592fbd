// The window program started as a user starts it, as a child process: --help answers
// without a display, and a machine without a display gets one line of advice instead of
// Qt's abort.
#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

namespace {

struct Outcome {
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int code = -1;
    QString out, err;
};

// Runs the program with HOME and PATH kept and the display variables set as given
// (an empty value removes the variable).
Outcome run(const QStringList& args, const QList<QPair<QString, QString>>& display) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QString::fromLatin1(name));
    for (const auto& [name, value] : display)
        if (!value.isEmpty()) env.insert(name, value);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(SONARIS_PROGRAM), args);
    Outcome o;
    if (!p.waitForStarted(10000)) return o;
    o.finished = p.waitForFinished(60000);
    if (!o.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    o.status = p.exitStatus();
    o.code = p.exitCode();
    o.out = QString::fromUtf8(p.readAllStandardOutput());
    o.err = QString::fromUtf8(p.readAllStandardError());
    return o;
}

}  // namespace

class TestProgramStart : public QObject {
    Q_OBJECT
private slots:
    void help_prints_usage_and_exits_zero_without_display() {
        for (const QString& flag : {QStringLiteral("--help"), QStringLiteral("-h")}) {
            const Outcome o = run({flag}, {});
            QVERIFY2(o.finished, qPrintable(flag));
            QCOMPARE(o.status, QProcess::NormalExit);
            QCOMPARE(o.code, 0);
            QVERIFY2(o.out.startsWith(QStringLiteral("Usage: ")), qPrintable(o.out));
            QVERIFY(o.out.contains(QStringLiteral("xvfb-run -a ")));
            QVERIFY2(o.err.isEmpty(), qPrintable(o.err));
        }
        // help wins over the other switches and does not open the window, even with a display
        const Outcome o = run({QStringLiteral("--first-frame"), QStringLiteral("--help")},
                              {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")}});
        QVERIFY(o.finished);
        QCOMPARE(o.code, 0);
        QVERIFY(o.out.startsWith(QStringLiteral("Usage: ")));
        QVERIFY2(!o.out.contains(QStringLiteral("first frame")), qPrintable(o.out));
    }

    void no_display_gives_one_line_of_advice() {
        const Outcome o = run({}, {});
        QVERIFY(o.finished);
        // a clean exit with a status, not Qt's abort
        QCOMPARE(o.status, QProcess::NormalExit);
        QVERIFY(o.code != 0);
        QVERIFY2(o.out.isEmpty(), qPrintable(o.out));
        const QStringList lines = o.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(QStringLiteral("no display")), qPrintable(lines[0]));
        QVERIFY2(lines[0].endsWith(QStringLiteral("xvfb-run -a " SONARIS_PROGRAM)), qPrintable(lines[0]));
    }

    void a_named_platform_or_display_lets_the_window_start() {
        // offscreen through the variable and through Qt's own -platform option: the window
        // reaches its first frame and quits by itself
        const QList<QPair<QStringList, QList<QPair<QString, QString>>>> cases = {
            {{QStringLiteral("--first-frame")}, {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")}}},
            {{QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--first-frame")}, {}},
        };
        for (const auto& [args, display] : cases) {
            const Outcome o = run(args, display);
            QVERIFY2(o.finished, qPrintable(args.join(QLatin1Char(' '))));
            QCOMPARE(o.status, QProcess::NormalExit);
            QCOMPARE(o.code, 0);
            QVERIFY2(o.out.contains(QStringLiteral("first frame after")), qPrintable(o.out + o.err));
        }
    }
};

QTEST_GUILESS_MAIN(TestProgramStart)
#include "test_program_start.moc"
