# vantoria_warnings: an interface target every project target links to.
add_library(vantoria_warnings INTERFACE)
target_compile_options(vantoria_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(VANTORIA_WERROR)
  target_compile_options(vantoria_warnings INTERFACE -Werror)
endif()
