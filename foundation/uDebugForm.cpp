/*
 * Escapes log lines and hands each to the log file, the optional echo, the window's batch and,
 * when given, a second batch. Escaping works on the caller's line alone and so runs before the
 * lock; the steps after it share the file descriptor, its bookkeeping and the echo, and run under
 * mutex_. The free Log forwards to the global Debug object when there is one. AppendToFile opens
 * the file on first use and again when the path no longer leads to the open file.
 */
#include "uDebugForm.h"

#include "Application.h"
#include "uConsts.h"

#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QResizeEvent>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TDebug* Debug = nullptr;

namespace {

// The length of the well-formed UTF-8 sequence at text[at] (shortest form, no surrogates,
// at most U+10FFFF) and its code point; 0 when none starts there.
size_t Utf8Sequence(const std::string& text, size_t at, char32_t& codePoint)
{
    // char may be signed; without the cast, bytes from 0x80 up could turn negative and fail the
    // range tests below.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length;
    char32_t minimum;
    // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 and above would exceed U+10FFFF.
    // They end in the last branch, as do ASCII and stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        minimum = 0x80;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        minimum = 0x800;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        minimum = 0x10000;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // The caller keeps at below the size, so the subtraction cannot wrap. A sequence cut off by
    // the end of the line counts as none.
    if (text.size() - at < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 80 AE goes from 0x2 to 0x80 to 0x202E, which
        // HiddenCodePoint then catches.
        codePoint = codePoint << 6 | (byte(at + i) & 0x3F);
    }
    // The minimum rejects overlong forms: E0 80 AF decodes to 0x2F, below 0x800.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

// C1 controls and the bidirectional embeddings, overrides and isolates: they reorder or
// hide what a terminal or viewer shows after them.
bool HiddenCodePoint(char32_t c)
{
    return (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// High half first, always two digits: 0x1B gives \x1b and 0x07 gives \x07.
void AppendEscaped(std::string& out, unsigned char c)
{
    static constexpr char Hex[] = "0123456789abcdef";
    out += "\\x";
    out += Hex[c >> 4];
    out += Hex[c & 15];
}

} // namespace

std::string EscapedLogLine(const std::string& line)
{
    const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F; };
    if (std::all_of(line.begin(), line.end(), plain))
        return line;
    std::string escaped;
    escaped.reserve(line.size() + 16);
    for (size_t i = 0; i < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (plain(c)) {
            escaped += char(c);
            ++i;
            continue;
        }
        char32_t codePoint = 0;
        const size_t length = c >= 0x80 ? Utf8Sequence(line, i, codePoint) : 0;
        if (length > 0) {
            // C2 9B (U+009B) comes out as \xc2\x9b, while C3 89 is copied unchanged.
            if (HiddenCodePoint(codePoint)) {
                for (size_t k = i; k < i + length; ++k)
                    AppendEscaped(escaped, static_cast<unsigned char>(line[k]));
            } else {
                escaped.append(line, i, length);
            }
            // The whole sequence is passed over; looked at alone, the 89 of C3 89 would be taken
            // for a C1 control and escaped.
            i += length;
        } else {
            // A byte of its own: a C0 control, DEL or a C1 control byte is escaped; the
            // other Windows-1252 letters stay.
            if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F))
                AppendEscaped(escaped, c);
            else
                escaped += char(c);
            ++i;
        }
    }
    return escaped;
}

TDebug::TDebug(std::function<void(const std::string&)> echo, bool painting) : echo_(std::move(echo))
{
    setObjectName("Debug");
    setWindowTitle("Debug");
    QFont formFont("MS Sans Serif");
    formFont.setPixelSize(11);
    setFont(formFont);
    setGeometry(DesignLeft, DesignTop, DesignWidth, DesignHeight);

    Text = new QPlainTextEdit(this);
    Text->setObjectName("Text");
    Text->setReadOnly(true);
    Text->setLineWrapMode(QPlainTextEdit::NoWrap);
    Text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Text->setMaximumBlockCount(TLogLines::WindowLines);
    QFont textFont("Verdana");
    textFont.setPixelSize(11);
    Text->setFont(textFont);
    Text->setGeometry(0, 0, width(), height());
    // Lines is built on Text, so Text comes first. Both must exist before the Log call below,
    // which uses Lines without a null check.
    Lines = std::make_unique<TLogLines>(Text, TLogLines::WindowLines);
    Lines->SetPainting(painting);

    // ::Log is the free function and looks up Debug at each report; the unqualified call below is
    // the member and works without Debug being set.
    platform::SetUnhandledErrorReporter([](const std::string& message) { ::Log("ERROR: " + message); });
    Log(ProgramName + "/" + ProgramVersion + " is starting...");
}

TDebug::~TDebug()
{
    platform::SetUnhandledErrorReporter(nullptr);
    if (file_ >= 0)
        ::close(file_);
}

void TDebug::Log(const std::string& line, TLogLines* alsoIn)
{
    const std::string escaped = EscapedLogLine(line);
    std::lock_guard<std::mutex> lock(mutex_);
    AppendToFile(escaped);
    // Runs with mutex_ held, which is not recursive: an echo must not call Log or SetEcho itself.
    if (echo_)
        echo_(escaped);
    Lines->Add(escaped);
    if (alsoIn)
        alsoIn->Add(escaped);
}

void TDebug::WriteLogFile(const std::string& line)
{
    const std::string escaped = EscapedLogLine(line);
    std::lock_guard<std::mutex> lock(mutex_);
    AppendToFile(escaped);
}

void TDebug::SetEcho(std::function<void(const std::string&)> fn)
{
    // Waits for a line in progress, so the former echo is no longer running once this returns. An
    // empty function turns the echo off.
    std::lock_guard<std::mutex> lock(mutex_);
    echo_ = std::move(fn);
}

void TDebug::AppendToFile(const std::string& line)
{
    const std::string path = ProgramDir + "log.txt";
    const auto now = std::chrono::steady_clock::now();
    // A changed path is acted on at once; only the check of an unchanged path waits for
    // nextCheck_.
    if (file_ >= 0 && (path != filePath_ || now >= nextCheck_)) {
        // Still the file found at that path? Asked at most every RotationCheckMs: a
        // line costs less then.
        nextCheck_ = now + std::chrono::milliseconds(RotationCheckMs);
        struct stat found {};
        // Device and inode identify the file itself, so a new log.txt put in the place of a
        // renamed one is noticed although the path still exists.
        if (path != filePath_ || stat(path.c_str(), &found) != 0 || found.st_dev != fileDevice_
            || found.st_ino != fileNode_) {
            ::close(file_);
            // Leads into the opening below within the same call, so the current line already goes
            // to the new file.
            file_ = -1;
        }
    }
    if (file_ < 0) {
        // O_APPEND puts each write at the file's current end, also when something else has written
        // to it or shortened it. A failed open leaves file_ at -1, so the next line tries again.
        file_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (file_ < 0)
            return; // no log file to tell it to; the window and standard output still show the line
        struct stat opened {};
        fstat(file_, &opened);
        filePath_ = path;
        nextCheck_ = now + std::chrono::milliseconds(RotationCheckMs);
        fileDevice_ = opened.st_dev;
        fileNode_ = opened.st_ino;
    }
    // One write per line, so the file is complete after each call.
    const std::string record = line + "\r\n";
    ssize_t n;
    // A write interrupted with a negative result has written nothing, so repeating it cannot
    // double the line. Other errors are dropped.
    do
        n = write(file_, record.data(), record.size());
    while (n < 0 && errno == EINTR);
}

void TDebug::closeEvent(QCloseEvent* event)
{
    // Refusing the event keeps the window on screen when the user tries to close it.
    event->ignore();
}

void TDebug::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Text->setGeometry(0, 0, width(), height());
}

void Log(const std::string& line, TLogLines* alsoIn)
{
    if (Debug)
        Debug->Log(line, alsoIn);
    else if (alsoIn)
        alsoIn->Add(EscapedLogLine(line));
}
