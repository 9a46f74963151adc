/*
 * Runs the main window: its menu, the area that shows ClientImage, the status line, and the life
 * of the game objects behind them. Initialize creates the main interface and then the input and
 * output devices that use it; Uninitialize takes them down in the opposite order, and Cancel does
 * both in turn. Menu clicks and keys go to the input device, while the interface's callbacks come
 * back to switch the menu items, blank the grid and refresh the status. The enabled state of Exit
 * also decides whether the window may close.
 */
#include "uForm.h"

#include "Application.h"
#include "VirtualKeys.h"
#include "uClientSettings.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uFileIO.h"
#include "uText.h"

#include <QCloseEvent>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QStatusBar>

namespace client {

namespace {

// A menu item's handler, reported as an "ERROR: " line when it raises.
void Connect(QAction* item, QObject* context, std::function<void()> handler)
{
    // With context given, Qt drops the connection when that object is destroyed, so a handler that
    // captured the window is not called after it.
    QObject::connect(item, &QAction::triggered, context,
                     [handler = std::move(handler)] { platform::RunGuarded(handler); });
}

} // namespace

// A cancelled dialog gives back the value passed in, so the caller cannot tell Cancel from OK with
// the text unchanged.
std::string InputBox(QWidget* parent, const std::string& title, const std::string& prompt,
                     const std::string& value)
{
    bool ok = false;
    const QString text = QInputDialog::getText(parent, platform::FromCp1252(title), platform::FromCp1252(prompt),
                                               QLineEdit::Normal, platform::FromCp1252(value), &ok);
    return ok ? platform::ToCp1252(text) : value;
}

TMainForm::TMainForm()
{
    setObjectName("MainForm");
    setWindowTitle("MainForm");

    myMenu = menuBar();
    myMenu->setObjectName("myMenu");
    mnuMain = myMenu->addMenu("&Main");
    mnuMain->setObjectName("mnuMain");
    mnuLogin = mnuMain->addAction("&Login");
    mnuLogin->setObjectName("mnuLogin");
    mnuCancel = mnuMain->addAction("&Cancel");
    mnuCancel->setObjectName("mnuCancel");
    N1 = mnuMain->addSeparator();
    N1->setObjectName("N1");
    mnuExit = mnuMain->addAction("E&xit");
    mnuExit->setObjectName("mnuExit");
    // A disabled Exit takes its shortcut with it.
    mnuExit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    mnuOptions = myMenu->addMenu("&Options");
    mnuOptions->setObjectName("mnuOptions");
    mnuServerURL = mnuOptions->addAction("&Server-URL");
    mnuServerURL->setObjectName("mnuServerURL");
    actTestWindow = new QAction(this);
    actTestWindow->setObjectName("actTestWindow");
    actTestWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T));
    // The action is in no menu, so it must be added to the window itself for its shortcut to work.
    addAction(actTestWindow);
    Connect(mnuLogin, this, [this] { mnuLoginClick(); });
    Connect(mnuCancel, this, [this] { mnuCancelClick(); });
    Connect(mnuExit, this, [this] { mnuExitClick(); });
    Connect(mnuServerURL, this, [this] { mnuServerURLClick(); });
    Connect(actTestWindow, this, [this] {
        // The callback is copied before the call, so it stays alive even if it replaces the member
        // while running; an empty one is skipped.
        if (const auto show = OnShowTestWindow)
            show();
    });

    // The client area has no controls: it shows ClientImage.
    clientArea_ = new QWidget(this);
    clientArea_->setObjectName("ClientArea");
    // Qt need not clear the background first, since ClientImage is kept as large as the area and
    // covers it.
    clientArea_->setAttribute(Qt::WA_OpaquePaintEvent);
    clientArea_->installEventFilter(this);
    setCentralWidget(clientArea_);
    setFocusPolicy(Qt::StrongFocus);
    // The status line stands under the client area, which keeps its size.
    StatusLine = new QLabel(this);
    StatusLine->setObjectName("StatusLine");
    statusBar()->setSizeGripEnabled(false);
    statusBar()->addWidget(StatusLine, 1);

    InputQuery = [this](const std::string& title, const std::string& prompt, const std::string& value) {
        return InputBox(this, title, prompt, value);
    };
    move(DesignLeft, DesignTop);
    // The window's height includes the menu and status bars, so their heights are added to leave
    // the design size to the client area.
    resize(DesignClientWidth, DesignClientHeight + myMenu->sizeHint().height() + statusBar()->sizeHint().height());
    FormCreate();
}

TMainForm::~TMainForm()
{
    // The base class deletes the child area later, so the filter goes while ClientImage and the
    // other members still exist.
    clientArea_->removeEventFilter(this);
    // The output device was given a bare pointer to the main interface, so it must go before the
    // interface does.
    OutputDevice.reset();
    InputDevice.reset();
    if (MainInterface)
        MainInterface->Reset();
}

void TMainForm::FormCreate()
{
    ShowStatus();
}

void TMainForm::PlaceWindow()
{
    // Left and top fall back separately: with only the left one stored, the top is still the
    // design value.
    move(ReadIfPresent(settings::WindowLeft).value_or(DesignLeft),
         ReadIfPresent(settings::WindowTop).value_or(DesignTop));
    // With neither file present the Debug window is not moved at all.
    if (Debug && (FileExists(SettingFile(settings::DebugLeft)) || FileExists(SettingFile(settings::DebugTop))))
        Debug->move(ReadIfPresent(settings::DebugLeft).value_or(TDebug::DesignLeft),
                    ReadIfPresent(settings::DebugTop).value_or(TDebug::DesignTop));
}

void TMainForm::Initialize()
{
    Log("initialing...");
    mnuLogin->setText("&Login");
    mnuLogin->setEnabled(true);
    mnuExit->setEnabled(true);
    MainInterface = std::make_unique<TMainInterface>();
    // The callbacks are set before the input device exists, so they are in place before an action
    // can be sent through it.
    MainInterface->OnLoggedIn = [this] { MainInterfaceLoggedIn(); };
    MainInterface->OnLoggedOut = [this] { MainInterfaceLoggedOut(); };
    MainInterface->OnLoginLost = [this] { MainInterfaceLoginLost(); };
    // The lambda looks up MainInterface when an action is sent, so the device must not outlive it.
    InputDevice = std::make_unique<TInputDevice>(
        [this](std::unique_ptr<TAction> action) { MainInterface->SendAction(std::move(action)); });
    OutputDevice = std::make_unique<TOutputDevice>(this, MainInterface.get());
    ShowStatus();
    Log("ready");
}

void TMainForm::Uninitialize()
{
    Log("uninitialing...");
    OutputDevice.reset();
    InputDevice.reset();
    if (MainInterface)
        MainInterface->Reset();
    MainInterface.reset();
    ShowEmptyGrid();
    // The interface is gone by now, so the status falls back to "logged out" and the title loses
    // the nickname.
    ShowStatus();
    Log("ready");
}

void TMainForm::MainInterfaceLoggedIn()
{
    Log("logged in");
    mnuLogin->setText("&Logout");
    // Exit is not enabled here: after a login from the menu it stays disabled until logout or
    // Cancel.
    mnuLogin->setEnabled(true);
    ShowStatus();
}

void TMainForm::MainInterfaceLoggedOut()
{
    Log("logged out");
    mnuLogin->setText("&Login");
    mnuLogin->setEnabled(true);
    mnuExit->setEnabled(true);
    ShowEmptyGrid();
    ShowStatus();
}

void TMainForm::MainInterfaceLoginLost()
{
    // As while a login of the menu is under way.
    mnuLogin->setText("&Login");
    mnuLogin->setEnabled(false);
    mnuExit->setEnabled(false);
    ShowEmptyGrid();
    ShowStatus();
}

void TMainForm::mnuLoginClick()
{
    // Nothing to send with while a failed Cancel left the window without its game.
    if (!InputDevice)
        return;
    // The caption is the state: "&Login" contains "login" and "&Logout" contains "logout". Moving
    // the ampersand inside the word, as in "Lo&gin", would match neither branch.
    const std::string caption = LowerCase(platform::ToCp1252(mnuLogin->text()));
    if (caption.find("login") != std::string::npos) {
        const std::string stored = ReadText(settings::Nickname);
        const std::string nickname = Trim(InputQuery("Login", "Please enter your nickname:", stored));
        // A name of blanks alone is trimmed to nothing, and then nothing is stored or sent.
        if (nickname.empty())
            return;
        WriteText(settings::Nickname, nickname);
        InputDevice->Login(nickname);
        // Both items stay disabled while the answer is awaited; the interface's callbacks or
        // Cancel enable them again.
        mnuLogin->setEnabled(false);
        mnuExit->setEnabled(false);
        ShowStatus();
    } else if (caption.find("logout") != std::string::npos) {
        InputDevice->Logout();
        mnuLogin->setEnabled(false);
    }
}

void TMainForm::mnuCancelClick()
{
    // Initialize enables Login and Exit again, which makes this the way out of a login that gets
    // no answer.
    Uninitialize();
    Initialize();
}

void TMainForm::mnuExitClick()
{
    close();
}

void TMainForm::mnuServerURLClick()
{
    if (!MainInterface)
        return;
    MainInterface->SetServerURL(
        InputQuery("Server-URL", "Please enter the URL of the server:", MainInterface->ServerURL));
}

// Returns whether the window may close. While Exit is disabled it refuses before anything is taken
// down, so the game goes on untouched.
bool TMainForm::FormClose()
{
    if (!mnuExit->isEnabled())
        return false;
    Log("shutting down...");
    Uninitialize();
    Log("exit");
    return true;
}

void TMainForm::FormKeyDown(int32_t key)
{
    // Keys pressed before login, or while the game objects are absent, are dropped.
    if (MainInterface && InputDevice && MainInterface->IsLoggedIn())
        InputDevice->KeyPressed(key);
}

QSize TMainForm::ClientSize() const
{
    return clientArea_->size();
}

void TMainForm::ShowClientImage()
{
    // update() only schedules a paint event, and several calls may be merged into one; the drawing
    // itself happens in eventFilter.
    clientArea_->update();
}

void TMainForm::ShowEmptyGrid()
{
    // The image is null while the client area has no size.
    if (ClientImage.isNull())
        return;
    ClientImage.fill(Qt::black);
    ShowClientImage();
}

void TMainForm::MakeRoomForPlayerList()
{
    if (playerListRoomMade_)
        return;
    // The flag is not cleared by Uninitialize, so the window is widened once in its life and not
    // again at a later login.
    playerListRoomMade_ = true;
    resize(width() + PlayerListWidthPx, height());
}

void TMainForm::ShowStatus()
{
    const std::string status = MainInterface ? MainInterface->StatusText() : "logged out";
    StatusLine->setText(platform::FromCp1252(status));
    // A long reason (a certificate that does not verify) may not fit the window.
    StatusLine->setToolTip(platform::FromCp1252(status));
    const std::string title = ProgramName + " " + ProgramVersion;
    const bool loggedIn = MainInterface && MainInterface->IsLoggedIn();
    setWindowTitle(platform::FromCp1252(loggedIn ? title + " - " + MainInterface->Nickname : title));
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    // Starts as false so that an exception inside FormClose leaves the window open.
    bool mayClose = false;
    platform::RunGuarded([&] { mayClose = FormClose(); });
    if (!mayClose) {
        event->ignore();
        return;
    }
    event->accept();
    if (const auto closed = OnClosed)
        closed();
}

void TMainForm::keyPressEvent(QKeyEvent* event)
{
    const int32_t code = platform::VirtualKeyCode(event->key(), event->modifiers());
    // A key without a virtual key code goes to Qt's own handling; the others end here.
    if (code == 0) {
        QMainWindow::keyPressEvent(event);
        return;
    }
    platform::RunGuarded([&] { FormKeyDown(code); });
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == clientArea_) {
        if (event->type() == QEvent::Resize) {
            ResizeClientImage();
        } else if (event->type() == QEvent::Paint) {
            QPainter painter(clientArea_);
            painter.drawImage(0, 0, ClientImage);
            // Returning true ends the paint event here, while a resize goes on to the base class.
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TMainForm::ResizeClientImage()
{
    const QSize size = clientArea_->size();
    if (size.isEmpty()) {
        ClientImage = QImage();
        return;
    }
    // The part that was not painted yet shows the window's background.
    QImage resized(size, QImage::Format_RGB32);
    // Growing from 400 to 500 pixels wide keeps the old picture at the top left and leaves a strip
    // of 100 in this colour until the next drawing.
    resized.fill(palette().color(QPalette::Window));
    // The temporary painter ends with this statement, so it no longer holds the image when that is
    // moved below.
    if (!ClientImage.isNull())
        QPainter(&resized).drawImage(0, 0, ClientImage);
    ClientImage = std::move(resized);
}

} // namespace client
