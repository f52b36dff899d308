/*
 * Checks leftUtf16 and cutWithEllipsis against one table. leftUtf16 keeps at most limit UTF-16
 * code units. cutWithEllipsis returns the same prefix followed by "…", but only when something was
 * removed.
 */
#include "base/text.h"

#include <QTest>

using namespace tolvane;

class TestText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Limits count UTF-16 code units; a cut never keeps half of a surrogate pair.
    void cut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("cut");
        const QString face = QStringLiteral("😀"); // two code units
        QTest::newRow("shorter") << "abc" << 5 << "abc"
                                 << "abc";
        QTest::newRow("exact") << "abc" << 3 << "abc"
                               << "abc";
        QTest::newRow("longer") << "abcdef" << 3 << "abc"
                                << "abc…";
        QTest::newRow("cut before a pair") << "ab" + face + "cd" << 2 << "ab"
                                           << "ab…";
        // Units 0 to 2 are a, b and the high surrogate of the pair; that surrogate is dropped,
        // leaving "ab".
        QTest::newRow("cut inside a pair") << "ab" + face + "cd" << 3 << "ab"
                                           << "ab…";
        QTest::newRow("cut after a pair")
            << "ab" + face + "cd" << 4 << "ab" + face << "ab" + face + "…";
        QTest::newRow("only a pair, cut inside") << face << 1 << ""
                                                 << "…";
        QTest::newRow("pair fits exactly") << face << 2 << face << face;
        // Zero and negative limits keep nothing yet still mark the cut; empty text loses nothing,
        // so it gets no ellipsis.
        QTest::newRow("zero limit") << "abc" << 0 << ""
                                    << "…";
        QTest::newRow("negative limit") << "abc" << -1 << ""
                                        << "…";
        QTest::newRow("empty text") << "" << 0 << ""
                                    << "";
        // A high surrogate followed by 'x' has no partner to split, so a limit of 1 keeps it.
        QTest::newRow("lone high surrogate kept")
            << QString(QChar(0xD83D)) + "x" << 1 << QString(QChar(0xD83D))
            << QString(QChar(0xD83D)) + "…";
    }
    void cut()
    {
        QFETCH(QString, text);
        QFETCH(int, limit);
        QFETCH(QString, left);
        QFETCH(QString, cut);
        QCOMPARE(leftUtf16(text, limit), left);
        QCOMPARE(cutWithEllipsis(text, limit), cut);
    }
};

QTEST_GUILESS_MAIN(TestText)
#include "tst_base_text.moc"
