/*
 * Each call creates a new parented QMenu that deletes itself when closed, so every popup needs a
 * freshly made menu.
 */
#include "ui/widgets_util.h"

#include <QMenu>

#include "ui/theme.h"

namespace snx::ui {

QMenu* make_menu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setTearOffEnabled(false);
    menu->setFont(main_font(FontSize::S1));
    return menu;
}

}  // namespace snx::ui
