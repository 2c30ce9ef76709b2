// The project's notes render as written: every fenced code block closes, and no section
// heading ends up inside one (an unclosed block turns the rest of a file into code).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace {

// Problems of one markdown file: a block still open at the end, or a "## " heading
// inside a block. Fences follow the usual rule: an opening fence may name a language,
// a closing fence is the backticks alone.
QStringList fenceProblems(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("cannot read")};
    static const QRegularExpression opening(QStringLiteral("^\\s*```"));
    static const QRegularExpression closing(QStringLiteral("^\\s*```\\s*$"));
    QStringList problems;
    int openedAt = 0;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (int n = 1; n <= lines.size(); ++n) {
        const QString& line = lines[n - 1];
        if (!openedAt) {
            if (opening.match(line).hasMatch())
                openedAt = n;
        } else if (closing.match(line).hasMatch()) {
            openedAt = 0;
        } else if (line.startsWith(QStringLiteral("## "))) {
            problems << QStringLiteral("heading at line %1 inside the block opened at line %2").arg(n).arg(openedAt);
        }
    }
    if (openedAt)
        problems << QStringLiteral("block opened at line %1 never closes").arg(openedAt);
    return problems;
}

} // namespace

TEST(DocsMarkdown, EveryCodeBlockCloses)
{
    const QDir docs(QStringLiteral(VELMORA_SOURCE_DIR "/docs"));
    QStringList files = docs.entryList({QStringLiteral("*.md")}, QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    for (QString& name : files)
        name = docs.filePath(name);
    files << QStringLiteral(VELMORA_SOURCE_DIR "/README.md");
    for (const QString& path : files)
        EXPECT_EQ(fenceProblems(path), QStringList()) << path.toStdString();
}
