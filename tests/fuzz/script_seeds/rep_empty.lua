print(#string.rep('', math.maxinteger))
