#pragma once

#include <functional>

class QString;
class QUrl;

namespace platform {

// Asks the desktop's file manager to show the file or folder at localPath selected; when no
// file manager answers, opens the folder that holds it. Never starts a shell command.
// failed runs on the GUI thread, at once or later from the event loop, when nothing could
// show it (no file manager service and no opener, or the opener reported a failure).
void showInFileManager(const QString& localPath, std::function<void()> failed);

// Opens url in the user's web browser; failed as for showInFileManager.
void openInBrowser(const QUrl& url, std::function<void()> failed);

}  // namespace platform
