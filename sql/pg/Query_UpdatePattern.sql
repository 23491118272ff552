update schedule_patterns
set schedule_id = {%1}, name = {%2}, start_date = {%3}, end_date = {%4}, month_num = {%5}, week_num = {%6},
    week_day = {%7}, day_or_month_num = {%8}, stamp = nextval('stamp_seq')
where id = {%9}
returning stamp
