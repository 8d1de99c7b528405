# VANTORIA_SANITIZE applies to every target of the build: "address,undefined" or "thread".
if(VANTORIA_SANITIZE)
  add_compile_options(-fsanitize=${VANTORIA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VANTORIA_SANITIZE})
endif()
