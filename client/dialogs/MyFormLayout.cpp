/*
 * Only forwards the parent; the class adds no behaviour of its own.
 */
#include "dialogs/MyFormLayout.h"

MyFormLayout::MyFormLayout(QWidget* parent) : QFormLayout(parent) {}
