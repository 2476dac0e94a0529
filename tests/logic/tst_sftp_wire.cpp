/*
 * Checks how SFTP packets are split off a byte stream and how reply bodies are decoded, without a
 * server or a connection. Small helpers build the bytes with the wire code's own put functions,
 * and the tables combine them into valid, cut short and lying input. framing() passes whole
 * packets to frame_packet(), while replies() passes bare bodies to decoded(), which turns any
 * decoder's result into text so that one table can cover them all.
 */
#include "ssh/sftp_wire.h"

#include <QTest>

using namespace sftp;

namespace {

QByteArray u32(quint32 value) {
    QByteArray bytes;
    put_u32(&bytes, value);
    return bytes;
}

QByteArray u64(quint64 value) {
    QByteArray bytes;
    put_u64(&bytes, value);
    return bytes;
}

QByteArray str(const QByteArray& value) {
    QByteArray bytes;
    put_string(&bytes, value);
    return bytes;
}

// The length in front covers the type, the id and the body, so finish_packet() comes last, when
// the body has been appended.
QByteArray packet(quint8 type, quint32 id, const QByteArray& body) {
    QByteArray packet = start_packet(type, id);
    packet.append(body);
    finish_packet(packet);
    return packet;
}

// Writes only the fields that are present, so an absent size differs from a size of 0. Permissions
// are in octal: 0100644 becomes 100644. Each field brings its own leading space, which decoded()
// trims off for attributes, where there is no name in front.
QByteArray described(const SftpEntry& entry) {
    QByteArray text = entry.name;
    if (entry.size)
        text += " size=" + QByteArray::number(*entry.size);
    if (entry.permissions)
        text += " permissions=" + QByteArray::number(*entry.permissions, 8);
    if (entry.access_time)
        text += " access=" + QByteArray::number(*entry.access_time);
    return text;
}

// What the named decoder makes of body, in a few words; "refused" when it gives no value.
QByteArray decoded(const QByteArray& decoder, QByteArrayView body) {
    QByteArray refused("refused");
    if (decoder == "status") {
        const std::optional<quint32> code = decode_status(body);
        return code ? QByteArray::number(*code) : refused;
    }
    if (decoder == "handle")
        return decode_handle(body).value_or(refused);
    if (decoder == "data") {
        const std::optional<QByteArrayView> data = decode_data(body);
        return data ? data->toByteArray() : refused;
    }
    if (decoder == "attributes") {
        const std::optional<SftpEntry> entry = decode_attributes(body);
        return entry ? described(*entry).trimmed() : refused;
    }
    if (decoder == "size") {
        const std::optional<quint64> size = decode_size(body);
        return size ? QByteArray::number(*size) : refused;
    }
    if (decoder == "names") {
        // The limit of 2 entries is what the row "names past the limit" counts on; changing it
        // changes that row's result.
        const std::optional<QList<SftpEntry>> names = decode_names(body, 2);
        if (!names)
            return refused;
        QByteArrayList entries;
        for (const SftpEntry& entry : *names)
            entries.append(described(entry));
        return entries.join('|');
    }
    // There is no refusal here: the decoder returns the extensions it could read, possibly none.
    if (decoder == "extensions")
        return decode_extensions(body).join('|');
    if (decoder == "limits") {
        const std::optional<Limits> limits = decode_limits(body);
        return limits ? QByteArray::number(limits->max_packet) + ' ' +
                            QByteArray::number(limits->max_read) + ' ' +
                            QByteArray::number(limits->max_write) + ' ' +
                            QByteArray::number(limits->max_open_handles)
                      : refused;
    }
    // Matches no expected text, so a misspelt decoder name in the table fails its row.
    return "no such decoder";
}

} // namespace

class TestSftpWire : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void framing_data();
    void framing();
    void replies_data();
    void replies();
};

// size is the number of bytes the packet takes from the stream, including its length field, and is
// 0 unless the state is Whole.
void TestSftpWire::framing_data() {
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<Frame::State>("state");
    QTest::addColumn<qsizetype>("size");

    // 13 bytes: 4 for the length, 1 for the type, 4 for the id and 4 for the code. The length
    // field itself says 9.
    const QByteArray status = packet(SSH_FXP_STATUS, 7, u32(SSH_FX_OK));
    QTest::newRow("whole") << status << Frame::State::Whole << status.size();
    // Only the first packet may be taken. The second has another type and id, so mixing them up
    // would show in framing().
    QTest::newRow("first of two") << status + packet(SSH_FXP_DATA, 8, str("x"))
                                  << Frame::State::Whole << status.size();
    QTest::newRow("nothing yet") << QByteArray() << Frame::State::Partial << qsizetype(0);
    QTest::newRow("part of the length") << status.first(3) << Frame::State::Partial << qsizetype(0);
    QTest::newRow("part of the body") << status.chopped(1) << Frame::State::Partial << qsizetype(0);
    // Type and id alone take 5 bytes, so a stated length of 4 is wrong even though all 4 bytes
    // have arrived.
    QTest::newRow("no room for type and id")
        << u32(4) + "abcd" << Frame::State::Bad << qsizetype(0);
    // The greatest permitted length is still waited for, while one byte more is refused as soon as
    // the length is known, before any of the body arrives.
    QTest::newRow("longest, still arriving")
        << u32(MAX_PACKET) + "abcdefgh" << Frame::State::Partial << qsizetype(0);
    QTest::newRow("longer than any reply")
        << u32(MAX_PACKET + 1) << Frame::State::Bad << qsizetype(0);
    // Adding the 4 length bytes to this value in 32 bits would wrap round to 3 and look like a
    // tiny packet.
    QTest::newRow("length of all ones") << u32(0xffffffff) << Frame::State::Bad << qsizetype(0);
}

// Both rows with a whole packet begin with the same status packet, so its type, id and body can be
// fixed here. In the other states the packet is not looked at.
void TestSftpWire::framing() {
    QFETCH(QByteArray, received);
    QFETCH(Frame::State, state);
    QFETCH(qsizetype, size);
    const Frame frame = frame_packet(received);
    QCOMPARE(frame.state, state);
    QCOMPARE(frame.size, size);
    if (state == Frame::State::Whole) {
        QCOMPARE(frame.packet.type, quint8(SSH_FXP_STATUS));
        QCOMPARE(frame.packet.id, 7u);
        QCOMPARE(frame.packet.body.toByteArray(), u32(SSH_FX_OK));
    }
}

void TestSftpWire::replies_data() {
    QTest::addColumn<QByteArray>("decoder");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray no_attributes = u32(0);
    // The fields follow the order of the protocol, with the flags first. The owner, the
    // modification time and the extension pair don't appear in the described text, but the decoder
    // has to step over them correctly. The two times differ by one, so taking the wrong one would
    // show.
    const QByteArray all_attributes =
        u32(SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS |
            SSH_FILEXFER_ATTR_ACMODTIME | SSH_FILEXFER_ATTR_EXTENDED) +
        u64(23) + u32(1000) + u32(1000) + u32(0100644) + u32(1700000000) + u32(1700000001) +
        u32(1) + str("name@example.com") + str("value");
    const QByteArray extended = u32(SSH_FILEXFER_ATTR_EXTENDED);
    // A listing entry is a name, a long text line and the attributes. The long line is absent from
    // the expected text, although it must be skipped to reach the attributes.
    const QByteArray dot = str(".") + str("drwx------ 3 root root 4096 Nov 14 2023 .") +
                           u32(SSH_FILEXFER_ATTR_PERMISSIONS) + u32(040700);
    const QByteArray notes = str("notes.txt") + str("-rw-r--r-- 1 root root 23 notes.txt") +
                             u32(SSH_FILEXFER_ATTR_SIZE) + u64(23);

    QTest::newRow("status with message")
        << QByteArray("status") << u32(SSH_FX_EOF) + str("End of file") + str("")
        << QByteArray("1");
    // The message and language texts may be missing; the code is enough.
    QTest::newRow("status code alone")
        << QByteArray("status") << u32(SSH_FX_NO_SUCH_FILE) << QByteArray("2");
    // With one more zero byte this would read as code 0, which means success.
    QTest::newRow("status cut short")
        << QByteArray("status") << QByteArray(3, '\0') << QByteArray("refused");
    QTest::newRow("handle") << QByteArray("handle") << str("h1") << QByteArray("h1");
    QTest::newRow("handle longer than sent")
        << QByteArray("handle") << u32(10) + "ab" << QByteArray("refused");
    QTest::newRow("handle of all ones")
        << QByteArray("handle") << u32(0xffffffff) + "ab" << QByteArray("refused");
    QTest::newRow("data") << QByteArray("data") << str("first line\n")
                          << QByteArray("first line\n");
    QTest::newRow("data one byte short")
        << QByteArray("data") << u32(5) + "abcd" << QByteArray("refused");
    QTest::newRow("every attribute") << QByteArray("attributes") << all_attributes
                                     << QByteArray("size=23 permissions=100644 access=1700000000");
    QTest::newRow("no attributes") << QByteArray("attributes") << no_attributes << QByteArray("");
    // The flag promises 8 bytes of size and only 4 follow.
    QTest::newRow("size cut short")
        << QByteArray("attributes") << u32(SSH_FILEXFER_ATTR_SIZE) + u32(0)
        << QByteArray("refused");
    // Just one pair is sent. The count can't be used as it stands, for a loop or for reserving
    // memory.
    QTest::newRow("more extensions than sent")
        << QByteArray("attributes") << extended + u32(0xffffffff) + str("a") + str("b")
        << QByteArray("refused");
    QTest::newRow("extension value longer than sent")
        << QByteArray("attributes") << extended + u32(1) + str("a") + u32(9) + "b"
        << QByteArray("refused");
    QTest::newRow("stated size") << QByteArray("size") << all_attributes << QByteArray("23");
    // The number 23 is there, but the flags don't announce it. A decoder that ignored the flags
    // would return it.
    QTest::newRow("no stated size")
        << QByteArray("size") << no_attributes + u64(23) << QByteArray("refused");
    QTest::newRow("two names") << QByteArray("names") << u32(2) + dot + notes
                               << QByteArray(". permissions=40700|notes.txt size=23");
    QTest::newRow("no names") << QByteArray("names") << u32(0) << QByteArray("");
    QTest::newRow("more names than sent")
        << QByteArray("names") << u32(2) + dot << QByteArray("refused");
    // Refused although the limit is 2: the first entry is already missing.
    QTest::newRow("count of all ones, nothing sent")
        << QByteArray("names") << u32(0xffffffff) << QByteArray("refused");
    QTest::newRow("name longer than sent")
        << QByteArray("names") << u32(1) + u32(40) + "notes" << QByteArray("refused");
    // The rest of a reply past the entries a listing still takes is not read.
    QTest::newRow("names past the limit") << QByteArray("names") << u32(3) + dot + notes + u32(99)
                                          << QByteArray(". permissions=40700|notes.txt size=23");
    QTest::newRow("extensions") << QByteArray("extensions")
                                << str("posix-rename@openssh.com") + str("1") +
                                       str("limits@openssh.com") + str("1")
                                << QByteArray("posix-rename@openssh.com|limits@openssh.com");
    // Unlike the other decoders, this one keeps what came before the damage: b states a value of 7
    // bytes and has 1, so a alone remains.
    QTest::newRow("extensions up to a broken one")
        << QByteArray("extensions") << str("a") + str("1") + str("b") + u32(7) + "1"
        << QByteArray("a");
    QTest::newRow("limits") << QByteArray("limits")
                            << u64(262144) + u64(261120) + u64(261120) + u64(1000)
                            << QByteArray("262144 261120 261120 1000");
    // The fourth number has only 4 of its 8 bytes and counts as 0, whereas the next row cuts the
    // third and is refused.
    QTest::newRow("limits without open handles")
        << QByteArray("limits") << u64(262144) + u64(261120) + u64(261120) + u32(7)
        << QByteArray("262144 261120 261120 0");
    QTest::newRow("limits cut short")
        << QByteArray("limits") << u64(262144) + u64(261120) + u32(0) << QByteArray("refused");
}

void TestSftpWire::replies() {
    QFETCH(QByteArray, decoder);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);
    // Bytes after the body would complete every lie in the table: a decoder that read past
    // the body would take them.
    const QByteArray backing = body + QByteArray(64, '\0');
    QCOMPARE(decoded(decoder, QByteArrayView(backing).first(body.size())), expected);
}

QTEST_GUILESS_MAIN(TestSftpWire)
#include "tst_sftp_wire.moc"
