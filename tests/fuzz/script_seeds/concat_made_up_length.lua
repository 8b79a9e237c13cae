print(table.concat(setmetatable({}, {__len = function() return math.maxinteger end,
                                        __index = rawlen})))
