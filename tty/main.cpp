#include "tty/console.h"

int main()
{
    return console_main();
}
