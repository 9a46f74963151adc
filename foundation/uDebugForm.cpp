#include "uDebugForm.h"

#include "Application.h"
#include "uConsts.h"

#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QTimer>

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
    // Shown in batches, at most every ShowIntervalMs: the window lays out all its lines
    // for every append, which a busy server could not keep up with line by line. Queued
    // even on the main thread, so that lines from other threads logged earlier reach the
    // window first.
    pending_.push_back(platform::FromCp1252(line));
    if (pending_.size() > size_t(MaxLines))
        pending_.pop_front(); // the window would drop it anyway
    if (showQueued_)
        return;
    showQueued_ = true;
    QMetaObject::invokeMethod(this, [this] { ShowPending(); }, Qt::QueuedConnection);
}

void TDebug::ShowPending()
{
    if (lastShown_.isValid() && lastShown_.elapsed() < ShowIntervalMs) {
        QTimer::singleShot(ShowIntervalMs - int(lastShown_.elapsed()), this, [this] { ShowPending(); });
        return;
    }
    lastShown_.start();
    std::deque<QString> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines.swap(pending_);
        showQueued_ = false;
    }
    if (lines.empty())
        return;
    QString text = lines.front();
    for (size_t i = 1; i < lines.size(); ++i)
        text += QLatin1Char('\n') + lines[i];
    Text->appendPlainText(text); // one paragraph per line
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
