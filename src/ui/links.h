#pragma once
// Web links in read-only texts, opening addresses and files with the system's handlers,
// and the bulletin text normalisation. UI thread only, except where noted.

#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QTextEdit;

namespace snx::ui {

// One web address found in a text: the address, its offset and length in UTF-16 units,
// and its start and end as (line from 1, column from 0).
struct FoundLink {
    QString url;
    int offset = 0;
    int length = 0;
    int line = 1;
    int column = 0;
    int end_line = 1;
    int end_column = 0;
};

// Every web address of the text, each at its own position. Pure; any thread.
std::vector<FoundLink> find_links(const QString& text);

// Marks every address of the control's text as a link (accent colour, underlined): a
// primary-button click opens it in the browser, the pointer becomes a hand over it.
// `opener` replaces open_link (tests).
void auto_hyperlink(QTextEdit* text, std::function<void(const QString&)> opener = {});

// Opens an address in the default web browser (does not wait).
void open_link(const QString& address);

// Opens a folder or file with the system's default handler (does not wait): "open" on
// macOS, "xdg-open" on Linux, the shell's default action on Windows. Returns whether the
// handler could be started.
bool open_in_system(const QString& path);

// Bulletin text on macOS and Linux: written to `file`, read back, every "~" replaced by
// "•". Any failure gives "No information available.". Any thread.
std::string read_bulliten_text_mac(const std::filesystem::path& file, const std::string& text);

}  // namespace snx::ui
