// The program: the console takes the terminal and runs until the user quits.
#include "tty/console.h"

int main()
{
    return console_main();
}
