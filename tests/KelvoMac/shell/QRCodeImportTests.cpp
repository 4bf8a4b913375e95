// QR codes read from image files: made with the qrencode tool, decoded off the main thread.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include "KelvoMac/shell/QRCodeDetector.h"
#include "Platform/core/Errors.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

const std::string kLink = "brindlevpn://pair?payload=eyJ0eXBlIjoia2Vsdm8tcGFpcmluZyJ9";

struct QRFixture : ::testing::Test {
    QTemporaryDir dir;

    QString path(const QString& name) const { return dir.filePath(name); }

    // A QR code image made by the qrencode tool (error correction H, as the app's own codes).
    QString qrencode(const QString& name, const std::string& text) {
        const QString out = path(name);
        QProcess process;
        process.start("qrencode", {"-l", "H", "-s", "6", "-o", out, QString::fromStdString(text)});
        EXPECT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return out;
    }

    static uint32_t crc32(const QByteArray& data) {
        uint32_t crc = 0xFFFFFFFFu;
        for (char byte : data) {
            crc ^= static_cast<uint8_t>(byte);
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    }

    // A PNG whose header claims 40000 × 40000 pixels: decoding it would take gigabytes.
    QString hugePng(const QString& name) {
        QByteArray ihdr("IHDR");
        QByteArray fields(13, '\0');
        qToBigEndian<quint32>(40000, fields.data());
        qToBigEndian<quint32>(40000, fields.data() + 4);
        fields[8] = 8;  // bit depth
        fields[9] = 6;  // RGBA
        ihdr += fields;
        QByteArray png("\x89PNG\r\n\x1a\n", 8);
        QByteArray length(4, '\0');
        qToBigEndian<quint32>(13, length.data());
        QByteArray crc(4, '\0');
        qToBigEndian<quint32>(crc32(ihdr), crc.data());
        png += length + ihdr + crc;
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(png);
        return file.fileName();
    }
};

TEST_F(QRFixture, ReadsTheOneCodeOfPngAndJpegImages) {
    const QString png = qrencode("link.png", kLink);
    EXPECT_EQ(test::await(QRCodeDetector::detect(png)), kLink);

    // The same code as a photo-like JPEG on a larger grey page.
    QImage page(900, 700, QImage::Format_RGB32);
    page.fill(QColor(235, 235, 235));
    QPainter(&page).drawImage(300, 150, QImage(png));
    const QString jpeg = path("page.jpg");
    ASSERT_TRUE(page.save(jpeg, "JPEG", 90));
    EXPECT_EQ(test::await(QRCodeDetector::detect(jpeg)), kLink);
}

TEST_F(QRFixture, EveryImageThatIsNotOneCodeGetsItsOwnMessage) {
    QImage blank(400, 400, QImage::Format_RGB32);
    blank.fill(Qt::white);
    blank.save(path("blank.png"));

    QImage two(900, 450, QImage::Format_RGB32);
    two.fill(Qt::white);
    {
        QPainter painter(&two);
        painter.drawImage(20, 20, QImage(qrencode("a.png", "first")));
        painter.drawImage(470, 20, QImage(qrencode("b.png", "second")));
    }
    two.save(path("two.png"));

    QFile text(path("notes.png"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("this is not an image\n");
    text.close();

    struct Case {
        QString file;
        std::string message;
    } cases[] = {
        {path("blank.png"), "No QR code found."},
        {path("two.png"), "Choose an image with one QR code."},
        {path("notes.png"), "The file couldn’t be opened because it isn’t a readable image."},
        {hugePng("huge.png"), "The file couldn’t be opened because it isn’t a readable image."},
        {path("missing.png"), "The file couldn’t be opened because there is no such file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        try {
            test::await(QRCodeDetector::detect(c.file));
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace kelvo
