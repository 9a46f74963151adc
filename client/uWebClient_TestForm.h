// The hidden "WebClient Test" window for trying the web client by hand: fetches a URL
// with GET, lists the answer's headers, shows its body and logs every web client
// event. Created by the client's start-up, which shows it at the main window's
// Ctrl+Shift+T; main thread only.
#pragma once

#include "uWebClient.h"

#include <QWidget>

#include <memory>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

class TWebClient_TestForm : public QWidget {
public:
    // FormCreate.
    TWebClient_TestForm();
    // FormDestroy.
    ~TWebClient_TestForm() override;

    void FormCreate();
    void FormDestroy();
    void Button1Click();

    QLabel* Label1 = nullptr;
    QLineEdit* URL = nullptr;
    QPushButton* Button1 = nullptr;
    QLabel* Label2 = nullptr;
    QTreeWidget* Headers = nullptr;
    QLabel* Label3 = nullptr;
    QPlainTextEdit* Data = nullptr;

    std::unique_ptr<TWebClient> WebClient;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void AppendData(const std::string& piece);
};
