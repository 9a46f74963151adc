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

std::string EscapedLogLine(const std::string& line)
{
    const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
    if (std::none_of(line.begin(), line.end(), control))
        return line;
    static constexpr char Hex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(line.size() + 16);
    for (const unsigned char c : line) {
        if (control(c)) {
            escaped += "\\x";
            escaped += Hex[c >> 4];
            escaped += Hex[c & 15];
        } else {
            escaped += char(c);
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
    Text->setMaximumBlockCount(MaxLines);
    QFont textFont("Verdana");
    textFont.setPixelSize(11);
    Text->setFont(textFont);
    Text->setGeometry(0, 0, width(), height());
    Lines = std::make_unique<TLogLines>(Text, MaxLines);
    Lines->SetPainting(painting);

    platform::SetUnhandledErrorReporter([](const std::string& message) { ::Log("ERROR: " + message); });
    Log(ProgramName + "/" + ProgramVersion + " is starting...");
}

TDebug::~TDebug()
{
    platform::SetUnhandledErrorReporter(nullptr);
    if (file_ >= 0)
        ::close(file_);
}

void TDebug::Log(const std::string& line)
{
    const std::string escaped = EscapedLogLine(line);
    std::lock_guard<std::mutex> lock(mutex_);
    AppendToFile(escaped);
    if (echo_)
        echo_(escaped);
    Lines->Add(escaped);
}

void TDebug::WriteLogFile(const std::string& line)
{
    const std::string escaped = EscapedLogLine(line);
    std::lock_guard<std::mutex> lock(mutex_);
    AppendToFile(escaped);
}

void TDebug::SetEcho(std::function<void(const std::string&)> fn)
{
    std::lock_guard<std::mutex> lock(mutex_);
    echo_ = std::move(fn);
}

void TDebug::AppendToFile(const std::string& line)
{
    const std::string path = ProgramDir + "log.txt";
    const auto now = std::chrono::steady_clock::now();
    if (file_ >= 0 && (path != filePath_ || now >= nextCheck_)) {
        // Still the file found at that path? Asked at most every RotationCheckMs: a
        // line costs less then.
        nextCheck_ = now + std::chrono::milliseconds(RotationCheckMs);
        struct stat found {};
        if (path != filePath_ || stat(path.c_str(), &found) != 0 || found.st_dev != fileDevice_
            || found.st_ino != fileNode_) {
            ::close(file_);
            file_ = -1;
        }
    }
    if (file_ < 0) {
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
    do
        n = write(file_, record.data(), record.size());
    while (n < 0 && errno == EINTR);
}

void TDebug::closeEvent(QCloseEvent* event)
{
    event->ignore();
}

void TDebug::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Text->setGeometry(0, 0, width(), height());
}

void Log(const std::string& line)
{
    if (Debug)
        Debug->Log(line);
}
