// The check of the folders and files named in the environment: a value is refused
// exactly when Qt would read it as another name, and the refusal stays on one line.
#include "Platform/Foundation.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>

namespace {

using platform::foundation::pathVariableProblem;

// Sets one variable for the length of a test and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QByteArray& value) : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedVariable()
    {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

// Refused exactly where the decoded name would differ from the bytes: the sequences a
// strict UTF-8 decoder turns into U+FFFD, wherever they stand in the value.
TEST(PathVariables, AValueIsRefusedExactlyWhenQtWouldReadAnotherName)
{
    const QByteArray values[] = {
        "/home/u/state",
        "/home/u/\xe7\x8a\xb6\xe6\x80\x81",     // two CJK characters
        "/home/u/\xf0\x9f\x96\xa5\xef\xb8\x8f", // a 4-byte character and a selector
        "/home/u/\xc3\xa9t\xc3\xa9",
        "/home/u/st\xff\xfe",
        "/home/u/\x80",             // a continuation byte alone
        "/home/u/\xc0\xaf",         // an overlong '/'
        "/home/u/\xe0\x80\xaf",     // the same, three bytes long
        "/home/u/\xed\xa0\x80",     // a surrogate
        "/home/u/\xf4\x90\x80\x80", // past U+10FFFF
        "/home/u/\xe7\x8a",         // cut short at the end
        "/home/u/\xe7\x8a/x",       // cut short inside
        "/home/u/\xf0\x9f\x96",
        "\xf5\x80\x80\x80",
    };
    for (const QByteArray& value : values) {
        SCOPED_TRACE(value.toHex().toStdString());
        const ScopedVariable variable("VELMORA_SIM_WORLD", value);
        const bool renamed = QFile::encodeName(QFile::decodeName(value)) != value;
        const std::optional<QString> problem = pathVariableProblem();
        EXPECT_EQ(problem.has_value(), renamed);
        if (problem) {
            EXPECT_TRUE(problem->startsWith(QStringLiteral("VELMORA_SIM_WORLD "))) << problem->toStdString();
        }
    }
}

// The refusal shows the value on one line, stray bytes and control characters written
// out, the rest as it is.
TEST(PathVariables, TheRefusalShowsTheValueOnOneLine)
{
    const ScopedVariable variable("XDG_STATE_HOME", "/home/\xe7\x8a\xb6\xff\n/x\x1b");
    const std::optional<QString> problem = pathVariableProblem();
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->contains(QStringLiteral("(/home/\u72b6\\xFF\\x0A/x\\x1B)"))) << problem->toStdString();
    EXPECT_FALSE(problem->contains(QLatin1Char('\n')));
}

// A variable only a program of its own reads is checked where that program asks for it;
// an empty one is as good as unset.
TEST(PathVariables, AProgramsOwnVariableIsCheckedWhereItIsNamed)
{
    const ScopedVariable runtime("XDG_RUNTIME_DIR", "/run/user/\xff");
    const ScopedVariable empty("HOME", "");
    EXPECT_EQ(pathVariableProblem(), std::nullopt);
    const std::optional<QString> problem = pathVariableProblem({"XDG_RUNTIME_DIR"});
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->startsWith(QStringLiteral("XDG_RUNTIME_DIR "))) << problem->toStdString();
}

} // namespace
