/*
 * Translates the interface's fixed texts. say() takes the English text as the lookup key and, when
 * Japanese is set, returns the table's entry, or the English text itself if there is none. The
 * choice is one global value that setLanguage() writes and say() reads on each call, so texts
 * already placed in widgets keep their language.
 */
#include "zvview_text.h"

#include <QHash>

namespace zvview {

namespace {

// A plain global without a lock: main() writes it at start-up, and the thumbnail threads do not
// read it.
Language g_language = Language::English;

const QHash<QString, QString>& japanese()
{
    // Built on the first Japanese lookup and kept until exit. A key must match the text passed to
    // say() to the letter, with its & and dots: "&Save As..." is the menu entry and "Save As" the
    // dialog title.
    static const QHash<QString, QString> table = {
        {"&File", "ファイル(&F)"},
        {"&Open...", "開く(&O)..."},
        {"Open &Folder...", "フォルダーを開く(&D)..."},
        {"&Save As...", "名前を付けて保存(&S)..."},
        {"&Copy", "コピー(&C)"},
        {"&Quit", "終了(&Q)"},
        {"&View", "表示(&V)"},
        {"&Fit", "ウィンドウに合わせる(&F)"},
        {"1:1", "等倍"},
        {"2x", "2倍"},
        {"3x", "3倍"},
        {"4x", "4倍"},
        {"Zoom &In", "拡大(&I)"},
        {"Zoom &Out", "縮小(&O)"},
        {"Display &Aspect", "表示アスペクト(&A)"},
        {"F&ull Screen", "全画面(&U)"},
        {"&Details", "詳細(&D)"},
        {"&Thumbnails", "サムネイル(&T)"},
        {"&Go", "移動(&G)"},
        {"&Next Picture", "次の画像(&N)"},
        {"&Previous Picture", "前の画像(&P)"},
        {"&First Picture", "最初の画像(&F)"},
        {"&Last Picture", "最後の画像(&L)"},
        {"Details", "詳細"},
        {"Thumbnails", "サムネイル"},
        {"Format", "形式"},
        {"Size", "大きさ"},
        {"Stored", "保存された画素"},
        {"Colours", "色数"},
        {"direct colour", "フルカラー"},
        {"Palette", "パレット"},
        {"Texts", "テキスト"},
        {"Notes", "注記"},
        {"File", "ファイル"},
        {"Damaged file: what it still holds is shown.", "壊れたファイルです。読めた部分を表示しています。"},
        {"Cannot show this picture", "この画像は表示できません"},
        {"No picture. Open a file or a folder, or drop one here.",
         "画像がありません。ファイルかフォルダーを開くか、ここにドロップしてください。"},
        {"Open Pictures", "画像を開く"},
        {"Open Folder", "フォルダーを開く"},
        {"Save As", "名前を付けて保存"},
        {"Pictures", "画像"},
        {"All files", "すべてのファイル"},
        {"Colour reduction", "減色"},
        {"Colours:", "色数:"},
        {"Dithering", "ディザリング"},
        {"This format holds at most 256 colours; the picture is reduced.",
         "この形式は256色までです。画像を減色します。"},
        {"Saved", "保存しました"},
        {"Cannot save", "保存できません"},
        {"Copied to the clipboard", "クリップボードにコピーしました"},
        {"pixels", "ピクセル"},
        {"no pictures in this folder", "このフォルダーに画像はありません"},
    };
    return table;
}

} // namespace

void setLanguage(Language language) { g_language = language; }
Language language() { return g_language; }

Language languageOf(const QString& name)
{
    // Tests only the start, so ja, ja_JP and JA all mean Japanese; a name that starts otherwise,
    // an empty one too, means English.
    return name.startsWith(QLatin1String("ja"), Qt::CaseInsensitive) ? Language::Japanese : Language::English;
}

QString say(const char* english)
{
    QString text = QString::fromUtf8(english);
    if (g_language != Language::Japanese) return text;
    return japanese().value(text, text);
}

} // namespace zvview
