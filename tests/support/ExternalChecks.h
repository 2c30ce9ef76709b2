#pragma once
// Checks of generated files by real, independent tools: Python's plistlib and
// libplist's plistutil for property lists, edid-decode for EDID blocks. A tool that
// is not installed makes the check report "skipped" (CI installs all of them).
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QFile>

#include <optional>

namespace externalcheck {

// The system's copy first (a version manager's shim on PATH can cost a second a call).
inline QString tool(const char* name)
{
    const QString system = QStandardPaths::findExecutable(QString::fromLatin1(name), {QStringLiteral("/usr/bin")});
    return system.isEmpty() ? QStandardPaths::findExecutable(QString::fromLatin1(name)) : system;
}

struct ToolResult {
    bool ran = false;
    int status = -1;
    QByteArray out;
    QByteArray err;
};

inline ToolResult runTool(const QString& program, const QStringList& args, const QByteArray& input = {})
{
    ToolResult r;
    if (program.isEmpty())
        return r;
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return r;
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.ran = true;
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// The property list as Python reads it, as JSON (data as lower-case hex); nullopt
// when python3 is absent. `error` receives the parser's complaint on failure.
inline std::optional<QJsonObject> parsePlistWithPython(const QByteArray& plist, bool* parsed, QString* error = nullptr)
{
    static const QByteArray script =
        "import sys, plistlib, json\n"
        "def conv(v):\n"
        "    if isinstance(v, bytes): return v.hex()\n"
        "    if isinstance(v, list): return [conv(x) for x in v]\n"
        "    if isinstance(v, dict): return {k: conv(x) for k, x in v.items()}\n"
        "    return v\n"
        "print(json.dumps(conv(plistlib.loads(sys.stdin.buffer.read()))))\n";
    const QString python = tool("python3");
    *parsed = false;
    if (python.isEmpty())
        return std::nullopt;
    const ToolResult r = runTool(python, {QStringLiteral("-c"), QString::fromUtf8(script)}, plist);
    if (!r.ran || r.status != 0) {
        if (error)
            *error = QString::fromUtf8(r.err);
        return QJsonObject();
    }
    *parsed = true;
    return QJsonDocument::fromJson(r.out).object();
}

// libplist's reading of the property list, converted to its binary form and read back
// by Python; nullopt when a tool is absent, an empty object when plistutil refused it.
inline std::optional<QJsonObject> parsePlistWithLibplist(const QByteArray& plist)
{
    const QString plistutil = tool("plistutil");
    if (plistutil.isEmpty() || tool("python3").isEmpty())
        return std::nullopt;
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.plist"));
    const QString out = dir.filePath(QStringLiteral("out.bplist"));
    QFile f(in);
    if (!f.open(QIODevice::WriteOnly))
        return QJsonObject();
    f.write(plist);
    f.close();
    runTool(plistutil, {QStringLiteral("-i"), in, QStringLiteral("-o"), out, QStringLiteral("-f"), QStringLiteral("bin")});
    QFile b(out);
    if (!b.open(QIODevice::ReadOnly))
        return QJsonObject();
    const QByteArray binary = b.readAll();
    if (!binary.startsWith("bplist00"))
        return QJsonObject();
    bool parsed = false;
    auto json = parsePlistWithPython(binary, &parsed);
    return parsed ? json : QJsonObject();
}

// Runs edid-decode with `args` on the block; nullopt when the tool is absent. The
// status is -1 when the block could not be handed to it. `report` receives its output.
inline std::optional<ToolResult> runEdidDecode(const QByteArray& edid, const QStringList& args, QString* report)
{
    const QString decoder = tool("edid-decode");
    if (decoder.isEmpty())
        return std::nullopt;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("edid.bin"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return ToolResult{};
    f.write(edid);
    f.close();
    ToolResult r = runTool(decoder, args + QStringList{path});
    if (report)
        *report = QString::fromUtf8(r.out + r.err);
    return r;
}

// Whether edid-decode reads the block as an EDID: it decodes (status 0), finds the base
// block and no checksum is wrong. Its stricter conformance advice (--check) is not part
// of the verdict. nullopt when the tool is absent; `report` receives its output.
inline std::optional<bool> edidDecodeAccepts(const QByteArray& edid, QString* report = nullptr)
{
    const auto r = runEdidDecode(edid, {}, report);
    if (!r)
        return std::nullopt;
    const QString text = QString::fromUtf8(r->out + r->err);
    return r->ran && r->status == 0 && text.contains(QStringLiteral("EDID Structure Version")) &&
           !text.contains(QStringLiteral("(should be"));
}

// Whether edid-decode's conformance check (--check) passes the block: status 0 and no
// failures (advice printed as warnings does not fail it). nullopt when the tool is
// absent; `report` receives its output.
inline std::optional<bool> edidDecodeConforms(const QByteArray& edid, QString* report = nullptr)
{
    const auto r = runEdidDecode(edid, {QStringLiteral("--check")}, report);
    if (!r)
        return std::nullopt;
    const QString text = QString::fromUtf8(r->out + r->err);
    return r->ran && r->status == 0 && text.contains(QStringLiteral("EDID conformity: PASS")) &&
           !text.contains(QStringLiteral("Failures:"));
}

} // namespace externalcheck
