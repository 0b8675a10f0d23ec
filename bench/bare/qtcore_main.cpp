// The floor of a QtCore program's start and end: the reference for kvboot's own.
// It makes its application object, as kvboot does, and returns.
#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return 0;
}
