#include "log_lines.h"

#include <QTest>

// The log view's text: long lines cut, everything else as the log has it.
class TestLogLines : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void long_lines_show_cut_data();
    void long_lines_show_cut();
};

// A line of up to 4096 characters shows whole; a longer one shows its first 4096 and how many
// were left out. Lines around it stay as they are.
void TestLogLines::long_lines_show_cut_data() {
    QTest::addColumn<QString>("log");
    QTest::addColumn<QString>("shown");
    const QString full(4096, QLatin1Char('a'));
    const QString cut = full + QStringLiteral(" \u2026 (%1 more characters)");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("4096 characters") << full << full;
    QTest::newRow("4097 characters") << full + QLatin1Char('b') << cut.arg(1);
    QTest::newRow("1 MiB without spaces")
        << QString(1 << 20, QLatin1Char('a')) << cut.arg((1 << 20) - 4096);
    QTest::newRow("between short lines")
        << QStringLiteral("first\n") + full + QStringLiteral("xyz\n\nlast")
        << QStringLiteral("first\n") + cut.arg(3) + QStringLiteral("\n\nlast");
    QTest::newRow("last of several")
        << QStringLiteral("one\n") + full + full << QStringLiteral("one\n") + cut.arg(4096);
    QTest::newRow("final line feed kept")
        << full + QStringLiteral("b\n") << cut.arg(1) + QLatin1Char('\n');
}

void TestLogLines::long_lines_show_cut() {
    QFETCH(QString, log);
    QFETCH(QString, shown);
    QCOMPARE(log_view_text(log), shown);
}

QTEST_APPLESS_MAIN(TestLogLines)
#include "tst_log_lines.moc"
