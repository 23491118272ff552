select stamp from settings where key = {%1}
