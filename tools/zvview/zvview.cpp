// zvview: shows MAKI, MAG, PIC and PIC2 pictures (and PNG, JPEG) pixel for
// pixel or at their display aspect, with their texts, palette and notes.
#include "zvview_text.h"
#include "zvview_window.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLocale>

namespace {

// --help and --version answer without a display.
bool onlyAsksForHelp(int argc, char** argv)
{
    // Reads the raw arguments because this runs before an application object exists, and which
    // kind of object main() makes depends on the answer.
    for (int i = 1; i < argc; ++i) {
        QByteArray a(argv[i]);
        if (a == "-h" || a == "--help" || a == "--help-all" || a == "-v" || a == "--version") return true;
    }
    return false;
}

// Shared by both branches of main(), so the help text lists the same options whichever application
// object is made.
void describe(QCommandLineParser& parser, QCommandLineOption& lang)
{
    parser.setApplicationDescription(
        "Shows MAKI, MAG, PIC and PIC2 pictures (and PNG and JPEG) at fit or at 1:1 to 4:1 zoom with square\n"
        "pixels or at their display aspect, with their texts, palette and notes; a folder's pictures one after\n"
        "the other. Damaged files show what they still hold, with the damage named.\n\n"
        "Keys: 0 or F fit, 1-4 zoom, + and - zoom in and out, A display aspect, Left/Right and Page Up/Down\n"
        "previous and next picture, Home/End first and last, F11 full screen, Ctrl+S save as PNG, MAG or PIC2,\n"
        "Ctrl+C copy, Ctrl+O open.");
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(lang);
    parser.addPositionalArgument(QStringLiteral("PATH"), QStringLiteral("pictures or folders to show"), QStringLiteral("[PATH...]"));
}

} // namespace

int main(int argc, char** argv)
{
    // Name and version are static settings that need no application object; they must be in place
    // before parser.process(), which prints the version.
    QCoreApplication::setApplicationName(QStringLiteral("zvview"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZV_VERSION));
    QCommandLineParser parser;
    QCommandLineOption lang(QStringLiteral("lang"), QStringLiteral("the interface's language: en or ja (default: the desktop's)"),
                            QStringLiteral("LANG"));
    if (onlyAsksForHelp(argc, argv)) {
        // QApplication would try to connect to a display and end the program when there is none;
        // QCoreApplication does not.
        QCoreApplication app(argc, argv);
        describe(parser, lang);
        parser.process(app); // prints and exits
        return 0;
    }
    QApplication app(argc, argv);
    QApplication::setDesktopFileName(QStringLiteral("zvview"));
    describe(parser, lang);
    parser.process(app);

    // Must come before the Window is built: its constructor asks say() for menu and dock titles,
    // which are not translated again later. Without --lang the locale's name, such as ja_JP,
    // decides.
    zvview::setLanguage(zvview::languageOf(parser.isSet(lang) ? parser.value(lang) : QLocale::system().name()));
    zvview::Window window;
    // Shown before openPaths() so that the first picture is laid out in a window that already has
    // its size.
    window.show();
    window.activateWindow();
    if (!parser.positionalArguments().isEmpty()) window.openPaths(parser.positionalArguments());
    return app.exec();
}
