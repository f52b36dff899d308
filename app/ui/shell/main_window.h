#pragma once

#include <QWidget>

namespace tolvane {

// The top-level window of the client. The shell fills it.
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    static constexpr int minimumWidth = 640;
    static constexpr int minimumHeight = 540;

    explicit MainWindow(QWidget *parent = nullptr);
};

} // namespace tolvane
