#pragma once

class QString;
class QWidget;

// The start-up question when the settings file cannot be loaded: shows its path and the
// reason and offers to start with empty settings or to quit. Texts come from the current
// language. Returns true for "start with empty settings".
bool askStartWithEmptySettings(QWidget* parent, const QString& path, const QString& reason);
