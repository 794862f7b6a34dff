#pragma once
// The trusted-domain part of the settings page: one domain per line and a save button.
#include <QFrame>

#include "platform/StringList.h"

class QPlainTextEdit;
class QPushButton;
class TCommonSettings;

class TFrmCommonSettings : public QFrame {
    Q_OBJECT
public:
    explicit TFrmCommonSettings(QWidget* Parent = nullptr);

    QPushButton* btn_Save;
    QPlainTextEdit* memo_Domains;
    QFrame* pnl_Buttons;

    // The settings whose domains the frame shows; not owned, null while unbound.
    void SetSettings(TCommonSettings* Settings) { FSettings = Settings; }
    TCommonSettings* Settings() const { return FSettings; }

    // Memo := the domains, one per line. Nothing happens while unbound.
    void LoadFromSettings();
    // Domains := the memo's lines in the delimited form. Nothing happens while unbound.
    void SaveToSettings();

    // The memo's lines, and the lines as the delimited text that the settings store.
    TStringList Lines() const;
    std::string LinesDelimitedText() const;

public slots:
    void EOnClick();

private:
    TCommonSettings* FSettings = nullptr;
    // Delimiter and quote character of the memo's lines in their delimited form.
    char FDelimiter = ',';
    char FQuoteChar = '"';
};
