/*
 * Sets up the Qt application object and offers error reporting, main-thread calls and text
 * conversion around it. CreateApplication has to come first, because the thread calls go by qApp:
 * while it is null, they run the function on the calling thread. RunGuarded hands errors to one
 * reporter shared by all threads, or to standard error while none is set. Text passes between
 * Windows-1252 and Qt by way of UTF-8.
 */
#include "Application.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iconv.h>
#include <iostream>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// Guards unhandledReporter, which one thread may replace while another reports an error.
std::mutex reporterMutex;
std::function<void(const std::string&)> unhandledReporter;

// iconv between two code pages; iconv descriptors are not thread-safe, so each call
// opens its own (conversions happen only where text meets Qt, which is rare).
std::string Recode(const std::string& in, const char* to, const char* from)
{
    iconv_t cd = iconv_open(to, from);
    // When iconv does not know the pair of code pages, the text is returned unconverted.
    if (cd == iconv_t(-1))
        return in;
    std::string out;
    std::vector<char> buf(in.size() * 4 + 16);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    // A pass ends when the input is used up, the buffer is full (E2BIG: the next pass goes on with
    // it emptied) or a character fails.
    while (srcLeft > 0) {
        char* dst = buf.data();
        size_t dstLeft = buf.size();
        const size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buf.data(), buf.size() - dstLeft);
        if (rc == size_t(-1) && errno != E2BIG) {
            // An unmappable or invalid character: write a '?' and skip it.
            out.push_back('?');
            ++src;
            --srcLeft;
            // The remaining UTF-8 bytes of the failed character (those of the form 10xxxxxx) are
            // skipped with it, so the three bytes E4 B8 AD become one '?', not three.
            while (srcLeft > 0 && (static_cast<unsigned char>(*src) & 0xC0) == 0x80
                   && std::string(from) == "UTF-8") {
                ++src;
                --srcLeft;
            }
        }
    }
    iconv_close(cd);
    return out;
}

} // namespace

bool HasDisplay()
{
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable set to an empty string counts as not set.
    return (x11 && *x11) || (wayland && *wayland);
}

void SelectHeadlessPlatform()
{
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    if (!HasDisplay() && !(chosen && *chosen))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

std::unique_ptr<QApplication> CreateApplication(int& argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    SelectHeadlessPlatform();
    auto app = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return app;
}

std::string ExecutablePath()
{
    std::vector<char> buf(4096);
    // readlink writes no terminating null, so the string is built from the count it returns; a
    // failure gives an empty path.
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return {};
    return std::string(buf.data(), size_t(n));
}

void ReportStartupError(const std::string& message)
{
    std::cerr << message << std::endl;
    // On the offscreen platform nobody could see or close the box, and the modal call would not
    // return.
    if (HasDisplay() && qApp && QGuiApplication::platformName() != "offscreen")
        QMessageBox::critical(nullptr, QString::fromStdString("Start-up failed"), FromCp1252(message));
}

void SetUnhandledErrorReporter(std::function<void(const std::string&)> reporter)
{
    std::lock_guard<std::mutex> lock(reporterMutex);
    unhandledReporter = std::move(reporter);
}

void RunGuarded(const std::function<void()>& fn)
{
    std::string message;
    try {
        fn();
        return;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown error";
    }
    std::function<void(const std::string&)> reporter;
    {
        std::lock_guard<std::mutex> lock(reporterMutex);
        // Copied under the lock and called after it, so a reporter may itself call
        // SetUnhandledErrorReporter without a deadlock.
        reporter = unhandledReporter;
    }
    if (reporter)
        reporter(message);
    else
        std::cerr << "ERROR: " << message << std::endl;
}

bool IsMainThread()
{
    return qApp && QThread::currentThread() == qApp->thread();
}

void RunOnMainThread(const std::function<void()>& fn)
{
    // On the main thread a blocking queued call would wait for itself forever, so fn runs
    // directly.
    if (IsMainThread() || !qApp) {
        fn();
        return;
    }
    // Qt already orders the two sides; the handover flag states that order in our own
    // code too, where ThreadSanitizer sees it (Debian's Qt is not instrumented).
    std::atomic<bool> handover{false};
    handover.store(true, std::memory_order_release);
    // Capturing fn and handover by reference works because the blocking connection keeps this
    // frame alive until the lambda has returned.
    QMetaObject::invokeMethod(
        qApp,
        [&fn, &handover] {
            (void)handover.load(std::memory_order_acquire);
            fn();
            handover.store(false, std::memory_order_release);
        },
        Qt::BlockingQueuedConnection);
    (void)handover.load(std::memory_order_acquire);
}

void PostToMainThread(std::function<void()> fn)
{
    if (!qApp) {
        fn();
        return;
    }
    // fn is moved into the queued call, because this function returns before it runs.
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

QString FromCp1252(const std::string& bytes)
{
    return QString::fromStdString(Recode(bytes, "UTF-8", "CP1252"));
}

std::string ToCp1252(const QString& text)
{
    return Recode(text.toStdString(), "CP1252", "UTF-8");
}

} // namespace platform
