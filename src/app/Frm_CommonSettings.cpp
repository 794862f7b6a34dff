/*
 * Builds the trusted-domain frame and moves its domains between a memo, one per line, and the
 * bound settings object, which keeps them as one delimited text. LoadFromSettings splits the
 * stored text with a string list and joins the items with line breaks. SaveToSettings goes the
 * other way through Lines and LinesDelimitedText. The save button writes the memo into the
 * settings, then has the plugin host's settings save their domains part, and shows any exception
 * in an error dialog.
 */
#include "app/Frm_CommonSettings.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/U_ThreadDialogs.h"
#include "host/U_PluginHost.h"
#include "settings/U_Settings.h"

TFrmCommonSettings::TFrmCommonSettings(QWidget* Parent) : QFrame(Parent) {
    setObjectName(QStringLiteral("Frm_Server"));
    setFrameShape(QFrame::NoFrame);

    memo_Domains = new QPlainTextEdit(this);
    memo_Domains->setObjectName(QStringLiteral("memo_Domains"));
    memo_Domains->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo_Domains->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    memo_Domains->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    pnl_Buttons = new QFrame(this);
    pnl_Buttons->setObjectName(QStringLiteral("pnl_Buttons"));
    pnl_Buttons->setFrameShape(QFrame::NoFrame);
    pnl_Buttons->setFixedHeight(25);

    btn_Save = new QPushButton(QString::fromUtf8("Сохранить"), pnl_Buttons);
    btn_Save->setObjectName(QStringLiteral("btn_Save"));
    btn_Save->setMinimumWidth(84);
    auto* ButtonsLayout = new QHBoxLayout(pnl_Buttons);
    ButtonsLayout->setContentsMargins(0, 0, 0, 0);
    // The stretch pushes the save button to the right edge of its row.
    ButtonsLayout->addStretch(1);
    ButtonsLayout->addWidget(btn_Save);

    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(4);
    // Stretch factor 1 gives the memo all spare height, while the button row keeps its fixed 25
    // pixels.
    Layout->addWidget(memo_Domains, 1);
    Layout->addWidget(pnl_Buttons);

    connect(btn_Save, &QPushButton::clicked, this, &TFrmCommonSettings::EOnClick);

    // The memo's lines travel to and from the settings as one ";"-separated text.
    FDelimiter = ';';
}

// Example: "a.com\nb.com\n" loses its final break and gives the two items a.com and b.com. An
// empty memo gives an empty list that still carries the delimiter and quote character.
TStringList TFrmCommonSettings::Lines() const {
    TStringList Result;
    Result.Delimiter = FDelimiter;
    Result.QuoteChar = FQuoteChar;
    QString Text = memo_Domains->toPlainText();
    // A final line break ends the last line; it does not start an empty one.
    if (Text.endsWith(QLatin1Char('\n'))) Text.chop(1);
    if (Text.isEmpty()) return Result;
    for (const QString& Line : Text.split(QLatin1Char('\n'))) Result.Add(Line.toStdString());
    return Result;
}

std::string TFrmCommonSettings::LinesDelimitedText() const { return Lines().DelimitedText(); }

void TFrmCommonSettings::LoadFromSettings() {
    if (!FSettings) return;
    TStringList List;
    List.Delimiter = FDelimiter;
    List.QuoteChar = FQuoteChar;
    // Uses the same delimiter and quote character as Lines, so loading and saving read and write
    // one format.
    List.SetDelimitedText(FSettings->Domains());
    QStringList Lines;
    for (const std::string& Item : List.Items()) Lines.append(QString::fromStdString(Item));
    memo_Domains->setPlainText(Lines.join(QLatin1Char('\n')));
}

void TFrmCommonSettings::SaveToSettings() {
    if (!FSettings) return;
    FSettings->SetDomains(LinesDelimitedText());
}

void TFrmCommonSettings::EOnClick() {
    // Only the save button's click does anything; a call from any other sender returns at once.
    if (sender() != btn_Save) return;
    try {
        SaveToSettings();
        // Without a plugin host the domains change only in the bound settings object and are not
        // saved.
        if (PluginHost) PluginHost->Settings().Save(sfDomains);
    } catch (const std::exception& E) {
        ShowException(nullptr, "Saving the trusted domains", E);
    }
}
