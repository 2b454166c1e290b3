/*
 * Builds a chat window with a read-only history above and an input row with a Send button below.
 * Return in the input and the Send button both lead to onSendClicked, which trims the text,
 * ignores empty input, cuts text longer than kMaxMessageLength with a warning, clears the input
 * and emits messageSent. appendMessage fills the bubble template with the escaped sender, the time
 * and the escaped text, appends it and scrolls to the bottom. The style sheet set on the history's
 * document supplies the classes the template names.
 */
#include "gui/ChatDialog.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace veltrix {

namespace {

// The classes used by kBubble; as the document's default style sheet, it applies to every bubble
// appended later.
constexpr const char* kHistoryStyle =
    "body { font-family: sans-serif; font-size: 13px; }"
    ".bubble { margin: 4px 0; }"
    ".me    { color: #4da6ff; font-weight: bold; }"
    ".remote{ color: #66bb6a; font-weight: bold; }"
    ".time  { color: #666; font-size: 10px; }"
    ".text  { color: #e0e0e0; }";

// %1 is the class ("me" or "remote"), %2 the sender, %3 the time and %4 the text. All four are
// filled by one multi-argument arg call, so a "%1" inside a sender's name or text is not replaced
// again.
constexpr const char* kBubble =
    "<div class='bubble'><span class='%1'>%2</span> <span class='time'>%3</span><br/>"
    "<span class='text'>%4</span></div>";

}  // namespace

ChatDialog::ChatDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Chat"));
    setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint);
    resize(340, 460);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);

    history_ = new QTextBrowser(this);
    history_->setReadOnly(true);
    // A link in the history is never followed, neither inside the browser nor in an outside
    // program.
    history_->setOpenLinks(false);
    history_->setOpenExternalLinks(false);
    history_->document()->setDefaultStyleSheet(QString::fromLatin1(kHistoryStyle));
    layout->addWidget(history_, 1);

    auto* row = new QHBoxLayout;
    input_ = new QLineEdit(this);
    input_->setPlaceholderText(tr("Type a message\u2026"));
    row->addWidget(input_, 1);
    sendButton_ = new QPushButton(tr("Send"), this);
    // Neither auto-default nor default, so Return in the input is not also taken as a press of
    // this button; it reaches onSendClicked only through returnPressed.
    sendButton_->setAutoDefault(false);
    sendButton_->setDefault(false);
    row->addWidget(sendButton_);
    layout->addLayout(row);

    connect(input_, &QLineEdit::returnPressed, this, &ChatDialog::onSendClicked);
    connect(sendButton_, &QPushButton::clicked, this, &ChatDialog::onSendClicked);
}

void ChatDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    input_->setFocus(Qt::ActiveWindowFocusReason);
}

QString ChatDialog::truncatedWhole(const QString& text, int maxLength) {
    if (text.size() <= maxLength) return text;
    int length = maxLength;
    // A high surrogate as the last kept unit would leave half a character behind.
    if (length > 0 && text.at(length - 1).isHighSurrogate() && text.at(length).isLowSurrogate()) --length;
    return text.left(length);
}

void ChatDialog::onSendClicked() {
    // Trimmed first, so input of only spaces sends nothing and stays in the field.
    QString text = input_->text().trimmed();
    if (text.isEmpty()) return;
    if (text.size() > kMaxMessageLength) {
        text = truncatedWhole(text, kMaxMessageLength);
        QMessageBox::warning(this, tr("Chat"), tr("Message truncated to 10 000 characters."), QMessageBox::Ok);
    }
    // Cleared before the emit; the line appears in the history only when the receiver feeds it
    // back through appendMessage.
    input_->clear();
    emit messageSent(text);
}

void ChatDialog::appendMessage(const QString& from, const QString& text, const QDateTime& timestamp) {
    // Decided by the label alone: any sender equal to the translated "Me" is drawn in the user's
    // own style.
    const QString style = from == meLabel() ? QStringLiteral("me") : QStringLiteral("remote");
    history_->append(QString::fromLatin1(kBubble)
                         .arg(style, from.toHtmlEscaped(), timestamp.toString(QStringLiteral("HH:mm")),
                              text.toHtmlEscaped()));
    QScrollBar* bar = history_->verticalScrollBar();
    // After each append the view jumps to the newest line.
    bar->setValue(bar->maximum());
}

}  // namespace veltrix
