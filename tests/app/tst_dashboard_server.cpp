/*
 * Checks that the dashboard cards and the info line of the window fill from polls of a local SSH
 * server. The server must be running before the window is made, since the window's configuration
 * is built from it. Labels are read first at their starting values, then after the first CPU chart
 * point, then once four points have gathered. Each wait runs the event loop, which lets poll
 * results reach the widgets.
 */
#include "card.h"
#include "chart_widget.h"
#include "server_window.h"
#include "test_ssh_server.h"
#include "vps_monitor_app.h"
#include "worker.h"

#include <QLabel>
#include <QProgressBar>
#include <QTest>

// The dashboard of the real window, fed by polls of a real OpenSSH server on the loopback
// interface.
class TestDashboardServer : public QObject {
    Q_OBJECT
  private Q_SLOTS:
    void cards_follow_the_server();
};

void TestDashboardServer::cards_follow_the_server() {
    TestSshServer server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    ScopedTestHome home;

    const std::unique_ptr<VPSMonitorApp> window = show_window(server_config(server), 200);
    auto* cpu = window->findChild<Card*>(QStringLiteral("c_cpu"));
    auto* mem = window->findChild<Card*>(QStringLiteral("c_mem"));
    auto* disk = window->findChild<Card*>(QStringLiteral("c_disk"));
    auto* in = window->findChild<Card*>(QStringLiteral("c_in"));
    auto* up = window->findChild<Card*>(QStringLiteral("c_up"));
    auto* info = window->findChild<QLabel*>(QStringLiteral("sys_info_l"));
    // findChild gives null for a name that does not exist; QVERIFY leaves the method then, so the
    // pointers are followed only when all six are there.
    QVERIFY(cpu && mem && disk && in && up && info);
    QCOMPARE(cpu->value_label->text(), QStringLiteral("0"));
    QCOMPARE(up->value_label->text(), QStringLiteral("0"));

    // The first poll is a full one: every card and the whole info line have values.
    QTRY_VERIFY_WITH_TIMEOUT(!cpu->chart->data.isEmpty(), 20000);
    QVERIFY2(cpu->value_label->text().endsWith(QLatin1Char('%')),
             qPrintable(cpu->value_label->text()));
    QVERIFY(cpu->sub_label->text().startsWith(QStringLiteral("I/O WAIT: ")));
    QVERIFY2(mem->sub_label->text() != QStringLiteral("0 / 0 MB"),
             qPrintable(mem->sub_label->text()));
    // Anchored at both ends, so whole numbers are required: "USED: 7G / 40G" matches, "USED: 7.5G
    // / 40G" does not.
    QVERIFY2(disk->sub_label->text().contains(QRegularExpression(QStringLiteral("^USED: \\d+G / "
                                                                                "\\d+G$"))),
             qPrintable(disk->sub_label->text()));
    QVERIFY2(up->value_label->text() != QStringLiteral("..."), qPrintable(up->value_label->text()));
    QCOMPARE(up->progress->value(), 100);
    QVERIFY2(!info->text().contains(QStringLiteral("Kernel: ...")), qPrintable(info->text()));
    QVERIFY2(!info->text().contains(QStringLiteral("Load: ...")), qPrintable(info->text()));

    // Later polls keep coming: the charts grow and the network card shows a rate.
    QTRY_VERIFY_WITH_TIMEOUT(cpu->chart->data.size() >= 4, 20000);
    // No events run between the wait and this line, so equal lengths mean both charts gained their
    // points from the same polls.
    QCOMPARE(mem->chart->data.size(), cpu->chart->data.size());
    QVERIFY(in->value_label->text().endsWith(QStringLiteral("B/s")));
    QVERIFY(in->sub_label->text().startsWith(QStringLiteral("TTL: ")));
    QVERIFY2(!info->text().contains(QStringLiteral("Kernel: ...")), qPrintable(info->text()));
}

QTEST_MAIN(TestDashboardServer)
#include "tst_dashboard_server.moc"
