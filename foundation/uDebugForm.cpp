#include "uDebugForm.h"

#include "Application.h"
#include "uConsts.h"

#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QResizeEvent>

#include <cstdio>

TDebug* Debug = nullptr;

TDebug::TDebug(std::function<void(const std::string&)> echo) : echo_(std::move(echo))
{
    setObjectName("Debug");
    setWindowTitle("Debug");
    QFont formFont("MS Sans Serif");
    formFont.setPixelSize(11);
    setFont(formFont);
    setGeometry(1, 107, 265, 296);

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

    platform::SetUnhandledErrorReporter([](const std::string& message) { ::Log("ERROR: " + message); });
    Log(ProgramName + "/" + ProgramVersion + " is starting...");
}

TDebug::~TDebug()
{
    platform::SetUnhandledErrorReporter(nullptr);
}

void TDebug::Log(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    AppendToFile(line);
    if (echo_)
        echo_(line);
    // Queued even on the main thread, so that lines from other threads posted earlier
    // reach the window first.
    QPlainTextEdit* text = Text;
    QMetaObject::invokeMethod(
        text, [text, shown = platform::FromCp1252(line)] { text->appendPlainText(shown); },
        Qt::QueuedConnection);
}

void TDebug::WriteLogFile(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    AppendToFile(line);
}

void TDebug::SetEcho(std::function<void(const std::string&)> fn)
{
    std::lock_guard<std::mutex> lock(mutex_);
    echo_ = std::move(fn);
}

void TDebug::AppendToFile(const std::string& line)
{
    // Opened and closed for every line, so the file is complete after each call.
    FILE* f = std::fopen((ProgramDir + "log.txt").c_str(), "ab");
    if (!f)
        return;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fwrite("\r\n", 1, 2, f);
    std::fclose(f);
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
