// The client's main window: its menu (login and logout, Cancel, Exit, the server
// address), the login state shown by that menu, the title and the status line, key
// presses passed to the input device while logged in, and the client area that shows
// what the output device painted last. Owns the main interface and both devices between
// Initialize and Uninitialize. Main thread only.
#pragma once

#include "uInputDevice.h"
#include "uMainInterface.h"
#include "uOutputDevice.h"

#include <QImage>
#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QAction;
class QLabel;
class QMenu;
class QMenuBar;

namespace client {

// The one-line input dialog: title, prompt and pre-filled value in, the text entered
// out; the pre-filled value when the dialog is cancelled.
using TInputQuery =
    std::function<std::string(const std::string& title, const std::string& prompt, const std::string& value)>;

// The platform's input dialog (QInputDialog) over parent.
std::string InputBox(QWidget* parent, const std::string& title, const std::string& prompt,
                     const std::string& value);

class TMainForm : public QMainWindow {
public:
    // Where the window first stands and how large its client area is, in pixels.
    static constexpr int DesignLeft = 276;
    static constexpr int DesignTop = 107;
    static constexpr int DesignClientWidth = 343;
    static constexpr int DesignClientHeight = 438;

    // Builds the menu, the client area and the status line under it, then FormCreate.
    TMainForm();
    ~TMainForm() override;

    // The caption ProgramName + " " + ProgramVersion and the status line of a window
    // without its game (ShowStatus).
    void FormCreate();
    // Moves the window to the settings "windowleft" and "windowtop", and the Debug
    // window to "debugleft" and "debugtop", where they exist (scripts/play sets them to
    // place its windows side by side); a value that is not an integer raises
    // EConvertError.
    void PlaceWindow();
    // Creates the main interface and both devices; raises when the main interface
    // cannot be created (a bad "updateinterval").
    void Initialize();
    void Uninitialize();

    void MainInterfaceLoggedIn();
    void MainInterfaceLoggedOut();
    // The server forgot the user and the main interface logs in again.
    void MainInterfaceLoginLost();

    void mnuLoginClick();
    void mnuCancelClick();
    void mnuExitClick();
    void mnuServerURLClick();
    // True when the window may close: Exit is enabled, and then the game is shut down.
    bool FormClose();
    // A key's virtual-key code; handed to the input device only while logged in.
    void FormKeyDown(int32_t key);

    // The size of the client area, and a repaint of it from ClientImage.
    QSize ClientSize() const;
    void ShowClientImage();
    // Paints the client area as an empty grid (every cell black).
    void ShowEmptyGrid();
    // Widens the window by the player list's width, once in its life, so that the list
    // stands beside the grid without taking the grid's room.
    void MakeRoomForPlayerList();
    // The status line shows the main interface's StatusText; the title carries the
    // nickname while logged in.
    void ShowStatus();

    QMenuBar* myMenu = nullptr;
    QMenu* mnuMain = nullptr;
    QAction* mnuLogin = nullptr;
    QAction* mnuCancel = nullptr;
    QAction* N1 = nullptr;
    QAction* mnuExit = nullptr;
    QMenu* mnuOptions = nullptr;
    QAction* mnuServerURL = nullptr;
    // Ctrl+Shift+T, in no menu: raises OnShowTestWindow.
    QAction* actTestWindow = nullptr;
    QLabel* StatusLine = nullptr;

    std::unique_ptr<TMainInterface> MainInterface;
    std::unique_ptr<TInputDevice> InputDevice;
    std::unique_ptr<TOutputDevice> OutputDevice;

    // What the client area shows: the size of the client area, painted by the output
    // device; the background colour where nothing was painted yet.
    QImage ClientImage;
    // The dialog of the login and server address items; tests put their own here.
    TInputQuery InputQuery;
    // Raised once the window has closed; the program's start-up ends its message loop here.
    std::function<void()> OnClosed;
    // The program's start-up shows the web client test window here.
    std::function<void()> OnShowTestWindow;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Tab is a key of the game, not a move of the focus.
    bool focusNextPrevChild(bool) override { return false; }

private:
    void ResizeClientImage();

    QWidget* clientArea_ = nullptr;
    bool playerListRoomMade_ = false;
};

} // namespace client
