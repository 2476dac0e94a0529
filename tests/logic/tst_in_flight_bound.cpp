#include "ssh/sftp_pipeline.h"

#include <QTest>
#include <deque>

using namespace sftp;
using namespace std::chrono_literals;

namespace {

constexpr double MIB = 1024.0 * 1024.0;
constexpr quint64 CHUNK = 256 * 1024;

// A transfer over a link with a fixed round trip and a bandwidth: requests of one chunk are sent
// while the bound has room, and each is answered a round trip after it was sent, or once the
// link has carried the replies before it, whichever is later. Returns the bound at the end.
quint64 bound_after_transfer(std::chrono::microseconds round_trip, double bytes_per_second,
                             int replies) {
    using Clock = InFlightBound::Clock;
    InFlightBound bound;
    const auto per_chunk = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(CHUNK) / bytes_per_second));
    Clock::time_point now{};
    Clock::time_point link_free{};
    std::deque<std::pair<Clock::time_point, Clock::time_point>> in_flight; // sent, answered
    quint64 done = 0;
    for (int reply = 0; reply < replies; ++reply) {
        while ((in_flight.size() + 1) * CHUNK <= bound.bytes()) {
            const Clock::time_point answer = std::max(now + round_trip, link_free + per_chunk);
            link_free = answer;
            in_flight.emplace_back(now, answer);
        }
        const auto [sent, answer] = in_flight.front();
        in_flight.pop_front();
        now = answer;
        done += CHUNK;
        bound.answered(sent, now, done);
    }
    return bound.bytes();
}

} // namespace

// How much a transfer keeps in flight, on links of every kind.
class TestInFlightBound : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void grows_only_as_far_as_the_link_needs_data();
    void grows_only_as_far_as_the_link_needs();
};

void TestInFlightBound::grows_only_as_far_as_the_link_needs_data() {
    QTest::addColumn<int>("round_trip_us");
    QTest::addColumn<double>("mib_per_second");
    QTest::addColumn<double>("lowest_mib");
    QTest::addColumn<double>("highest_mib");
    // A near link is filled by the first bound; a distant fast one needs all there is.
    QTest::newRow("loopback") << 100 << 600.0 << 4.0 << 4.0;
    QTest::newRow("nearby, 2 ms") << 2000 << 500.0 << 4.0 << 4.0;
    QTest::newRow("distant and fast") << 50000 << 2000.0 << 16.0 << 16.0;
    QTest::newRow("very distant") << 300000 << 500.0 << 16.0 << 16.0;
    // A distant link of less bandwidth needs about twice what it carries in a round trip
    // (50 ms at 100 MiB/s: 5 MiB) and gets no more.
    QTest::newRow("distant, 100 MiB/s") << 50000 << 100.0 << 8.0 << 12.5;
    // Bandwidth, not distance, holds a slow link back: more in flight would only queue.
    QTest::newRow("distant, 20 MiB/s") << 50000 << 20.0 << 4.0 << 4.0;
}

void TestInFlightBound::grows_only_as_far_as_the_link_needs() {
    QFETCH(int, round_trip_us);
    QFETCH(double, mib_per_second);
    QFETCH(double, lowest_mib);
    QFETCH(double, highest_mib);
    const double mib = static_cast<double>(bound_after_transfer(
                           std::chrono::microseconds(round_trip_us), mib_per_second * MIB, 2000)) /
                       MIB;
    qInfo("bound %.2f MiB", mib);
    QVERIFY2(mib >= lowest_mib && mib <= highest_mib, qPrintable(QString::number(mib)));
    QVERIFY(mib <= static_cast<double>(InFlightBound::MOST) / MIB);
}

QTEST_GUILESS_MAIN(TestInFlightBound)
#include "tst_in_flight_bound.moc"
